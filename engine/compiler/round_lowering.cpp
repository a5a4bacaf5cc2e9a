#include "round_lowering.h"

#include <algorithm>
#include <utility>

#include "operator_lowering.h"

namespace {

// One term of a chain: a value id and, in a sum, its coefficient.
struct Term {
    int id;
    std::uint32_t coef;
};

// Every leaf of F, and the receiving word.
constexpr int MAX_TERMS = MAX_FUNCSIZE + 1;

// The values that the walk over F's tree holds at once: the root's, and one
// more for each right turn on the way down to a leaf. The tree lies in an
// array, the children of node i at 2i + 1 and 2i + 2.
constexpr int tree_depth(int leaves)
{
    int depth = 0;
    while ((2 << depth) - 1 < 2 * leaves - 1)
        ++depth;
    return depth;
}
constexpr int VALUE_SLOTS = tree_depth(MAX_FUNCSIZE) + 1;

// A value inside one round: a constant c alone, c ^ t0 ^ t1 ^ ... (XOR), or
// c + coef0 * t0 + coef1 * t1 + ... mod 2^32 (SUM). The terms of one value
// are distinct and no coefficient is 0. Chains of X, and of A and S, stay
// in this form until an operator of another kind reads them, so that their
// equal terms cancel or combine and their constants fold into one.
struct Value {
    enum Kind : std::uint8_t { CONSTANT, XOR, SUM };
    Kind kind;
    std::uint32_t c;
    int n;
    Term t[MAX_TERMS];

    bool is_const() const { return kind == CONSTANT; }
};

// v becomes the constant c, or the term id alone. Only the first n terms of
// a value are read, so the others are left as they are.
void set_constant(Value& v, std::uint32_t c)
{
    v.kind = Value::CONSTANT;
    v.c = c;
    v.n = 0;
}

void set_term(Value& v, int id)
{
    v.kind = Value::XOR;
    v.c = 0;
    v.n = 1;
    v.t[0] = {id, 1};
}

// to = from, of which only the terms in use are copied.
void assign(Value& to, const Value& from)
{
    to.kind = from.kind;
    to.c = from.c;
    to.n = from.n;
    std::copy(from.t, from.t + from.n, to.t);
}

// The form with no term left is a constant.
void normalize(Value& v)
{
    if (v.n == 0)
        v.kind = Value::CONSTANT;
}

// v with `coef` times term id added (a sum) or xored in (coef 1).
void add_term(Value& v, int id, std::uint32_t coef)
{
    for (int i = 0; i < v.n; ++i) {
        if (v.t[i].id != id)
            continue;
        v.t[i].coef = v.kind == Value::XOR ? 0 : v.t[i].coef + coef;
        if (v.t[i].coef == 0)
            v.t[i] = v.t[--v.n];
        return;
    }
    v.t[v.n++] = {id, coef};
}

// a = a ^ b (XOR), or a + sign * b (SUM).
void merge(Value::Kind kind, Value& a, const Value& b, std::uint32_t sign)
{
    a.kind = kind;
    if (kind == Value::XOR)
        a.c ^= b.c;
    else
        a.c += sign * b.c;
    for (int i = 0; i < b.n; ++i)
        add_term(a, b.t[i].id, sign * b.t[i].coef);
    normalize(a);
}

// A sum of one term that is that term, with at most its top bit flipped.
bool xor_like(const Value& v)
{
    return v.n == 1 && v.t[0].coef == 1 && (v.c == 0 || v.c == 0x80000000u);
}

// A term of a chain being combined: its value, when it is ready, and in a
// sum whether it is subtracted.
struct Element {
    int id;
    int ready;
    bool negative;
};

// The two elements that are ready first, i before j.
void earliest_two(const Element* e, int n, int& i, int& j)
{
    i = 0;
    j = 1;
    if (e[j].ready < e[i].ready)
        std::swap(i, j);
    for (int k = 2; k < n; ++k) {
        if (e[k].ready < e[i].ready) {
            j = i;
            i = k;
        } else if (e[k].ready < e[j].ready) {
            j = k;
        }
    }
}

// The operations that the signs of sum v (negated: of -v - 1) cost
// beyond one a term: a negation when no term is positive; a copy when
// every positive term stays for other readers and one is subtracted
// from; the constant, unless a term takes it at no cost.
int sum_cost(const RoundNodes& nodes, const Value& v, bool negated)
{
    int positive = 0, negative = 0, positive_leaves = 0;
    bool takes = false;
    for (int i = 0; i < v.n; ++i) {
        const std::uint32_t coef = negated ? 0u - v.t[i].coef : v.t[i].coef;
        if (coef == ~0u) {
            ++negative;
        } else {
            ++positive;
            positive_leaves += nodes.stays(v.t[i].id) ? 0 : 1;
        }
        const ProgOp op = nodes.op(v.t[i].id);
        takes = takes || op == PROG_RK || op == PROG_TK || op == PROG_AI || op == PROG_SK || op == PROG_M ||
                op == PROG_MI;
    }
    const std::uint32_t c = negated ? 0u - v.c - 1 : v.c;
    return (positive == 0 ? 1 : 0) + (positive > 0 && positive_leaves == 0 && negative > 0 ? 1 : 0) +
           (c != 0 && !takes ? 1 : 0);
}

// Turns chains of xors and sums into operations: the terms combined two at
// a time, the two that are ready first each time, so that the one ready
// last enters last; the constant into the term that takes it at least cost.
class Chains {
public:
    // With `spare_data`, the constant of a chain goes into the data word
    // only when it merges with an operation there already. With `tables`,
    // a table of results takes a sum's constant before a product does (the
    // scalar code's tables take the product's + 1 too; the vector code has
    // none, and a product's + 1 takes a constant at no cost there).
    Chains(RoundNodes& nodes, const CipherDesc& desc, bool spare_data, bool tables)
        : nodes_(nodes), desc_(desc), spare_data_(spare_data), tables_(tables)
    {
    }

    // Whether a constant was kept off the data word in a choice where the
    // data word was a candidate.
    bool spared_data() const { return spared_data_; }

    // The operations of a value that is not a constant; returns the id of
    // its result.
    int id(const Value& v) { return v.kind == Value::XOR ? xor_chain(v) : sum_chain(v); }

    // Whether a term of the xor chain v takes its constant at no cost.
    bool takes_constant_free(const Value& v)
    {
        Element e[MAX_TERMS];
        e[0] = {};
        for (int i = 0; i < v.n; ++i)
            e[i] = {v.t[i].id, nodes_.ready(v.t[i].id), false};
        int rank;
        constant_term(e, v.n, true, v.c, false, &rank);
        return rank >= 2;
    }

private:
    int xor_chain(const Value& v)
    {
        Element e[MAX_TERMS];
        e[0] = {};
        int n = v.n;
        for (int i = 0; i < n; ++i)
            e[i] = {v.t[i].id, nodes_.ready(v.t[i].id), false};
        if (v.c != 0) {
            Element& f = e[constant_term(e, n, true, v.c, false)];
            f.id = nodes_.xor_imm(f.id, v.c);
            f.ready = nodes_.ready(f.id);
        }
        while (n > 1) {
            int i, j;
            earliest_two(e, n, i, j);
            const int x = nodes_.commutative(PROG_X, e[i].id, e[j].id);
            e[i] = {x, nodes_.ready(x), false};
            e[j] = e[--n];
        }
        return e[0].id;
    }

    // Each term with its coefficient: 1 and -1 as they are, 2 and -2 as the
    // term added to itself, others as a product (MI, whose + 1 the constant
    // takes back). Then combined as xor_chain does, subtracting where a term
    // is negative; the constant, or a negation when every term is negative,
    // goes into one term first.
    int sum_chain(const Value& v)
    {
        Element e[MAX_TERMS];
        e[0] = {};
        int n = v.n;
        std::uint32_t c = v.c;
        bool positive = false;
        for (int i = 0; i < n; ++i) {
            const int t = v.t[i].id;
            const std::uint32_t coef = v.t[i].coef;
            int x = t;
            bool negative = false;
            if (coef == 1 || coef == ~0u) {
                negative = coef != 1;
            } else if (coef == 2 || coef == 0u - 2) {
                x = nodes_.emit(PROG_A, t, t, 0);
                negative = coef != 2;
            } else {
                x = nodes_.emit(PROG_MI, t, 0, coef);
                c -= 1;
            }
            e[i] = {x, nodes_.ready(x), negative};
            positive = positive || !negative;
        }
        if (c != 0 || !positive) {
            Element& f = e[constant_term(e, n, false, c, !positive)];
            if (!positive) {
                f.id = nodes_.sub_from(c, f.id);  // c - t
                f.negative = false;
            } else {
                f.id = nodes_.add_imm(f.id, f.negative ? 0u - c : c);  // -(t - c) or t + c
            }
            f.ready = nodes_.ready(f.id);
        }
        while (n > 1) {
            int i, j;
            earliest_two(e, n, i, j);
            const Element p = e[i], q = e[j];
            int x;
            bool negative = p.negative && q.negative;
            if (p.negative == q.negative) {
                x = nodes_.commutative(PROG_A, p.id, q.id);
            } else {
                // plus - minus, in place of plus; but a plus that stays for
                // other readers would take a copy, so then minus - plus,
                // negative, while another positive term remains to end the
                // chain positive.
                const Element& plus = p.negative ? q : p;
                const Element& minus = p.negative ? p : q;
                bool other_positive = false;
                for (int k = 0; k < n; ++k)
                    other_positive = other_positive || (k != i && k != j && !e[k].negative);
                negative = other_positive && nodes_.stays(plus.id) && !nodes_.stays(minus.id);
                x = negative ? nodes_.emit(PROG_S, minus.id, plus.id, 0) : nodes_.emit(PROG_S, plus.id, minus.id, 0);
            }
            e[i] = {x, nodes_.ready(x), negative};
            e[j] = e[--n];
        }
        return e[0].id;
    }

    // The term that takes the constant c of a chain: one that takes it at no
    // cost if there is one, else the one that is ready first. Best is an
    // operation that the round has already (equal operations merge), then a
    // table of results (RK, TK), since the + 1 of a product added to such a
    // result goes into the table too; then an operation with a constant of
    // the same kind, then (in a sum) a product, whose + 1 the constant takes.
    // Last come the data word, which stays and so would take a copy, and in
    // a wide block the receiving word. `negate`: the sum has no positive
    // term, so the one chosen is negated. rank_of, if given, gets the rank
    // of the choice (2 and more: no cost).
    int constant_term(const Element* e, int n, bool in_xor, std::uint32_t c, bool negate,
                      int* rank_of = nullptr)
    {
        int best = 0, rank = -2;
        for (int i = 0; i < n; ++i) {
            const int t = e[i].id;
            const ProgOp op = nodes_.op(t);
            int r = 0;
            if (in_xor ? nodes_.find(PROG_XI, t, 0, c) >= 0
                : negate ? nodes_.find(PROG_SK, 0, t, c) >= 0
                         : nodes_.find(PROG_AI, t, 0, e[i].negative ? 0u - c : c) >= 0)
                r = 4;
            else if ((op == PROG_RK || op == PROG_TK) && (tables_ || (in_xor && op == PROG_TK)))
                r = 3;
            else if (in_xor ? op == PROG_XI : op == PROG_AI || op == PROG_SK)
                r = 2;
            else if (!in_xor && (op == PROG_M || op == PROG_MI))
                r = tables_ ? 1 : 4;
            else if (t == DATA_VALUE && spare_data_)
                r = -1, spared_data_ = true;
            else if (t == ACC_VALUE && desc_.words > nodes_.costs().words_in_registers)
                r = -1;
            if (r > rank || (r == rank && e[i].ready < e[best].ready)) {
                best = i;
                rank = r;
            }
        }
        if (rank_of)
            *rank_of = rank;
        return best;
    }

    RoundNodes& nodes_;
    const CipherDesc& desc_;
    bool spare_data_;
    bool tables_;
    bool spared_data_ = false;
};

// The value as a chain of xors: a sum of one term becomes a term, or an
// xor when its constant is the top bit alone (adding it flips that bit);
// another sum becomes the term of its operations.
void as_xor(Chains& chains, Value& v)
{
    if (v.kind != Value::SUM)
        return;
    if (xor_like(v)) {
        v.kind = Value::XOR;
        return;
    }
    set_term(v, chains.id(v));
}

// The value as a sum; the converse of as_xor.
void as_sum(Chains& chains, Value& v)
{
    if (v.kind == Value::SUM || v.is_const())
        return;
    if (v.n == 1 && (v.c == 0 || v.c == 0x80000000u)) {
        v.kind = Value::SUM;
        v.t[0].coef = 1;
        return;
    }
    const int x = chains.id(v);
    v.kind = Value::SUM;
    v.c = 0;
    v.n = 1;
    v.t[0] = {x, 1};
}

// v = M(v, m) = m * v + 1: a sum, scaled term by term when v is a single
// term (a longer chain is scaled as one term).
void scaled(Chains& chains, Value& v, std::uint32_t m)
{
    if (m == 0) {
        set_constant(v, 1);
        return;
    }
    as_sum(chains, v);
    if (v.n > 1 && m != 1) {
        const int x = chains.id(v);
        v.c = 0;
        v.n = 1;
        v.t[0] = {x, 1};
    }
    v.c = v.c * m + 1;
    for (int i = 0; i < v.n;) {
        v.t[i].coef *= m;
        if (v.t[i].coef == 0)
            v.t[i] = v.t[--v.n];
        else
            ++i;
    }
    normalize(v);
}

// Builds the operations of one round for one key word k: F with its
// constants folded, immediate forms for constant operands, equal operations
// merged, chains of X and of A and S reassociated (equal terms cancelled or
// combined, the late operand last), and the mix into the receiving word.
class RoundBuilder {
public:
    // spare_data and tables as for Chains.
    RoundBuilder(const CipherDesc& desc, std::uint32_t k, RoundNodes& nodes, bool spare_data, bool tables)
        : desc_(desc), k_(k), nodes_(nodes), chains_(nodes_, desc, spare_data, tables)
    {
    }

    // Builds F and mixes it into the receiving word: x = acc op (k ^ root).
    // Returns the operation whose result is x, or ACC_VALUE when x is acc.
    int round(ProgOp mix)
    {
        leaf_counter_ = 0;
        Value& root = values_[0];
        walk(0, 0);
        if (root.is_const()) {
            // F does not depend on d for this key word: the mix is an immediate.
            const std::uint32_t f = k_ ^ root.c;
            if (f == 0)
                return ACC_VALUE;
            if (mix == PROG_MIX_X)
                return emit(PROG_XI, ACC_VALUE, 0, f);
            return emit(PROG_AI, ACC_VALUE, 0, mix == PROG_MIX_A ? f : 0u - f);
        }
        root_as_xor(root);
        if (mix == PROG_MIX_X) {
            // acc ^ k ^ root is one chain of xors, the receiving word one of
            // its terms.
            root.c ^= k_;
            if (root.c != 0 && desc_.words > nodes_.costs().words_in_registers && !chains_.takes_constant_free(root)) {
                // In a wide block the mix keeps the constant: its code reads
                // a receiving word in memory as an operand.
                const std::uint32_t key = root.c;
                root.c = 0;
                return emit(PROG_MIX_X, ACC_VALUE, id(root), key);
            }
            add_term(root, ACC_VALUE, 1);
            return id(root);
        }
        const ProgOp plain = mix == PROG_MIX_A ? PROG_A : PROG_S;
        if (root.n > 1) {
            // k joins the xors of the root, off the way of its late terms.
            root.c ^= k_;
            return emit(plain, ACC_VALUE, id(root), 0);
        }
        // One term t: acc op (t ^ k ^ c), the mix itself.
        const std::uint32_t key = k_ ^ root.c;
        const int r = root.t[0].id;
        return key == 0 ? emit(plain, ACC_VALUE, r, 0) : emit(mix, ACC_VALUE, r, key);
    }

    // Whether a constant was kept off the data word (spare_data) in a choice
    // where the data word was a candidate: only then can the round come out
    // otherwise without sparing it.
    bool spared_data() const { return chains_.spared_data(); }

private:
    // The value of F's subtree at pos, into values_[depth]. A right subtree
    // goes one slot deeper, so the walk copies no value on its way up.
    void walk(int pos, int depth)
    {
        Value& v = values_[depth];
        // Leaves are met left subtree first, as the reference walk meets them.
        if (pos >= desc_.funcsize - 1) {
            if (desc_.node_list[leaf_counter_++].leaf)
                set_term(v, DATA_VALUE);
            else
                set_constant(v, k_);
            return;
        }
        walk(2 * pos + 1, depth);
        walk(2 * pos + 2, depth + 1);
        combine(desc_.node_list[pos].opcode, v, values_[depth + 1]);
    }

    // a = a op b, lowered by the rule of operator_lowering.h; X, A, S and the
    // constants of M stay chains. b is spent. Of two operands that become
    // operations first, b goes first.
    void combine(Opcode opcode, Value& a, Value& b)
    {
        if (a.is_const() && b.is_const()) {
            set_constant(a, apply_op(opcode, a.c, b.c, desc_.P));
            return;
        }
        if (a.is_const() || b.is_const()) {
            if (b.is_const()) {
                with_constant(opcode, b.c, a, false);
            } else {
                with_constant(opcode, a.c, b, true);
                assign(a, b);
            }
            return;
        }
        switch (register_form(opcode)) {
        case PROG_X:
            as_xor(chains_, b);
            as_xor(chains_, a);
            merge(Value::XOR, a, b, 1);
            return;
        case PROG_A:
        case PROG_S:
            as_sum(chains_, b);
            as_sum(chains_, a);
            merge(Value::SUM, a, b, opcode == OP_A ? 1 : ~0u);
            return;
        case PROG_M: {
            const int x = id(a), y = id(b);
            set_term(a, nodes_.commutative(PROG_M, x, y));
            return;
        }
        case PROG_T:
        case PROG_R: {
            const int x = id(a), y = id(b);
            set_term(a, emit(register_form(opcode), x, y, 0));
            return;
        }
        case PROG_XI:
        case PROG_MI:
        case PROG_AI:
        case PROG_RI:
        case PROG_SK:
        case PROG_TK:
        case PROG_RK:
        case PROG_MIX_X:
        case PROG_MIX_A:
        case PROG_MIX_S:
        case PROG_END: break;  // no register form
        }
        __builtin_unreachable();
    }

    // v = the operator on the constant c and v (c on the left when `left`):
    // the immediate forms of xors and sums join their chains.
    void with_constant(Opcode opcode, std::uint32_t c, Value& v, bool left)
    {
        const ConstantForm form = constant_form(opcode, left);
        const std::uint32_t imm = form_imm(form.imm, c, desc_.P);
        switch (form.op) {
        case PROG_XI:
            as_xor(chains_, v);
            v.kind = Value::XOR;
            v.c ^= imm;
            normalize(v);
            return;
        case PROG_AI:
            as_sum(chains_, v);
            v.kind = Value::SUM;
            v.c += imm;
            normalize(v);
            return;
        case PROG_SK:
            // imm - v, its terms in their order.
            as_sum(chains_, v);
            v.kind = Value::SUM;
            v.c = imm - v.c;
            for (int i = 0; i < v.n; ++i)
                v.t[i].coef = 0u - v.t[i].coef;
            normalize(v);
            return;
        case PROG_MI: scaled(chains_, v, imm); return;
        case PROG_RK:
            // Both shifts of R only move bits around, so all-zero and
            // all-one words come out as they went in, whatever the count.
            if (imm == 0 || imm == ~0u) {
                set_constant(v, c);
                return;
            }
            set_term(v, immediate(PROG_RK, v, imm));
            return;
        case PROG_TK:
        case PROG_RI: set_term(v, immediate(form.op, v, imm)); return;
        case PROG_X:
        case PROG_M:
        case PROG_A:
        case PROG_S:
        case PROG_T:
        case PROG_R:
        case PROG_MIX_X:
        case PROG_MIX_A:
        case PROG_MIX_S:
        case PROG_END: break;  // not an immediate form of an operator
        }
        __builtin_unreachable();
    }

    // The root, which the mix xors with k, as a chain of xors. A sum is
    // negated where that costs fewer operations: v = ~(-v - 1) =
    // (-v - 1) ^ ~0, and the ~0 joins k.
    void root_as_xor(Value& v)
    {
        if (v.kind != Value::SUM || xor_like(v) || sum_cost(nodes_, v, false) <= sum_cost(nodes_, v, true)) {
            as_xor(chains_, v);
            return;
        }
        v.c = 0u - v.c - 1;
        for (int i = 0; i < v.n; ++i)
            v.t[i].coef = 0u - v.t[i].coef;
        set_term(v, id(v));
        v.c = ~0u;
    }

    int emit(ProgOp op, int a, int b, std::uint32_t imm) { return nodes_.emit(op, a, b, imm); }

    // The immediate form op on v, in the operand that op reads.
    int immediate(ProgOp op, const Value& v, std::uint32_t imm)
    {
        const int x = id(v);
        return emit(op, reads_a(op) ? x : 0, reads_a(op) ? 0 : x, imm);
    }
    int id(const Value& v) { return chains_.id(v); }

    const CipherDesc& desc_;
    std::uint32_t k_;
    RoundNodes& nodes_;
    Chains chains_;
    int leaf_counter_ = 0;
    Value values_[VALUE_SLOTS];
};

}  // namespace

int lower_round(const CipherDesc& desc, std::uint32_t k, ProgOp mix, bool spare_data, bool tables, RoundNodes& nodes,
                bool& spare_chose)
{
    RoundBuilder builder(desc, k, nodes, spare_data, tables);
    const int result = builder.round(mix);
    spare_chose = builder.spared_data();
    return result;
}
