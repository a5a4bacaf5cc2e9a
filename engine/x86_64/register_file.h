// The values of the program in the machine's registers. A value lives in a
// register while it is used; when registers run out, the one whose value is
// read furthest ahead is given up, its value stored to its home first when
// the home is stale. A value's home is its frame slot, or, for a decryption
// input not yet overwritten, the word of the stored block.
#pragma once

#include "codegen_types.h"
#include "frame.h"

class RegisterFile {
public:
    // The registers that values may take (encoding numbers, general or
    // vector ones), in the order of preference.
    RegisterFile(Assembler& as, const Frame& frame, const int* regs, int count, ValueRegs kind, int values);

    // Forgets every value's place: all in their slots, nothing in registers.
    void reset();

    // A value that lives in the input until it is first written, and is read
    // first at `next`.
    void set_input(int value, const Mem& home, int next);
    // A value that the end (operation `end`) writes to `place` and that
    // nothing reads before: when it leaves its register before the end, it
    // goes to place at once, and the end has nothing left to do for it.
    void set_output(int value, const Mem& place, int end);
    bool written(int value) const { return written_[value]; }
    // Where a value is read next.
    void set_next(int value, int next) { next_[value] = next; }

    int registers() const { return count_; }
    // The register of a value, or -1 when it is at home.
    int location(int value) const { return register_of_[value]; }
    Mem home(int value) const { return at_input_[value] ? input_[value] : slot(frame_, value); }

    // Copies a value between a register and its home: store to its frame
    // slot, load from its home. Both count in traffic().
    void store(int value, int reg);
    void load(int reg, int value);

    // The values' traffic with the frame so far: stores to their slots, and
    // loads back from them (a decryption input's load from the stored block
    // is no reload).
    struct Traffic {
        int stores = 0;
        int reloads = 0;
    };
    const Traffic& traffic() const { return traffic_; }

    // A register for a new value.
    int take();
    // Gives value its register, dirty when its home is stale.
    void map(int value, int reg, bool dirty);

    // The registers of one operation: its operands loaded and its
    // destination chosen (the register of an operand read for the last time
    // is reused).
    // An operand left in memory (a_mem, b_mem: the scalar code reads it from
    // its home as the instruction's memory operand) has no register.
    struct Operands {
        int a, b, d;  // -1 for an operand that the operation does not read
        bool a_mem = false, b_mem = false;
    };
    Operands begin(const VInstr& in);
    // After the operation's code: the destination holds the new value.
    void finish(const VInstr& in, const Operands& regs);

private:
    int ensure(int value);
    bool better_in_memory(int value, int next) const;
    void choose_memory(const VInstr& in, Operands& r) const;
    void release(int value);

    Assembler& as_;
    const Frame& frame_;
    static constexpr int MAX_REGS = 32;
    int regs_[MAX_REGS] = {};
    int count_;
    ValueRegs kind_;
    int values_;
    int register_of_[MAX_VALUES] = {};  // by value: the register that holds it, -1 at home
    bool dirty_[MAX_VALUES] = {};
    bool at_input_[MAX_VALUES] = {};
    Mem input_[MAX_VALUES] = {};
    bool has_output_[MAX_VALUES] = {};
    bool written_[MAX_VALUES] = {};
    Mem output_[MAX_VALUES] = {};
    int end_ = NEVER;
    int next_[MAX_VALUES] = {};
    int value_in_[MAX_REGS] = {};  // by register: the value it holds, -1 for none
    bool pinned_[MAX_REGS] = {};
    Traffic traffic_;
};
