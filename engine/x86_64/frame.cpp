#include "frame.h"

#include <iterator>

namespace {

constexpr int FRAME_SLOTS = 128;
constexpr int PAGE = 4096;
constexpr Gpr64 CALLEE_SAVED[] = {RBX, RBP, R12, R13, R14, R15};

}  // namespace

void layout_frame(Frame& frame, int values, ValueRegs regs, bool passes_end)
{
    const bool p_copy = regs == ValueRegs::YMM;
    const int size = regs == ValueRegs::ZMM ? 64 : regs == ValueRegs::YMM ? 32 : 4;
    const int align = regs == ValueRegs::ZMM ? 64 : 32;
    int off = p_copy ? FRAME_SLOTS : 0;
    for (int v = 0; v < values; ++v) {
        if (p_copy && off % PAGE < FRAME_SLOTS)
            off += FRAME_SLOTS - off % PAGE;
        frame.slot[v] = off;
        off += size;
    }
    frame.end = (off + 7) / 8 * 8;
    frame.passes_end = frame.end + 8;
    frame.size = (frame.end + (passes_end ? 16 : 8) + align - 1) / align * align;
}

void emit_prologue(Assembler& as, const Frame& frame, NativeKind kind)
{
    if (block_lane_kind(kind) || kind == NativeKind::ENCRYPT_GROUPED) {
        as.push(RBP);
        as.mov(RBP, RSP);
        as.alu(ALU_AND, RSP, static_cast<std::uint32_t>(lane_kind_512(kind) ? -64 : -32));
        as.alu(ALU_SUB, RSP, static_cast<std::uint32_t>(frame.size));
        if (lane_kind_512(kind)) {
            as.vmov(P_LOW, data_at(DATA_P));
            as.vmov(P_HIGH, data_at(DATA_P + 64));
            return;
        }
        for (int k = 0; k < 4; ++k) {
            as.vmov(VSCRATCH[0], data_at(DATA_P + 32 * k));
            as.vmov(at(RSP, FRAME_P + 32 * k), VSCRATCH[0]);
        }
        if (kind == NativeKind::ENCRYPT_GROUPED)
            as.mov(at(RSP, frame.end), RDX);
        return;
    }
    for (const Gpr64 r : CALLEE_SAVED)
        as.push(r);
    as.alu(ALU_SUB, RSP, static_cast<std::uint32_t>(frame.size));
    as.mov(at(RSP, frame.end), kind == NativeKind::DECRYPT_SCALAR ? RCX : RDX);
}

void emit_epilogue(Assembler& as, const Frame& frame, NativeKind kind)
{
    if (block_lane_kind(kind) || kind == NativeKind::ENCRYPT_GROUPED) {
        as.vzeroupper();
        as.mov(RSP, RBP);
        as.pop(RBP);
        as.ret();
        return;
    }
    as.alu(ALU_ADD, RSP, static_cast<std::uint32_t>(frame.size));
    for (int i = static_cast<int>(std::size(CALLEE_SAVED)) - 1; i >= 0; --i)
        as.pop(CALLEE_SAVED[i]);
    as.ret();
}
