// The frame of the generated code below the stack pointer. The vector code's
// starts with a copy of P, so that its lookups read it at a fixed distance
// from the spill slots: the slots come after it, and none is placed at the
// page offsets of the copy (a store there would look to the processor like a
// store to P, four KiB away). The scalar code reads P from the data in front
// of the code; its frame holds only the slots, from the stack pointer up, so
// that the first 32 take a one-byte displacement.
#pragma once

#include "codegen_types.h"
#include "engine/compiler/native_code.h"

inline constexpr int FRAME_P = 0;

struct Frame {
    int slot[MAX_VALUES];  // where each value is spilled, from the stack pointer
    int end;               // scalar code: where the end of the blocks is kept
    int passes_end;        // code that loops over the passes: where the end of their data is kept
    int size;              // bytes below the saved registers
    // What the slots are read through: the stack pointer, or a register
    // that points `bias` bytes above it.
    Gpr64 base = RSP;
    int bias = 0;
};

// Slots of 4 bytes for general registers, 32 or 64 for vector ones. The
// AVX-512 code keeps P in registers, so its frame holds only the slots.
// With `passes_end`, a place for the end of the passes' data too.
void layout_frame(Frame& frame, int values, ValueRegs regs, bool passes_end = false);

inline Mem slot(const Frame& frame, int value)
{
    return at(frame.base, frame.slot[value] - frame.bias);
}

// Saves the callee-saved registers and makes the frame; the AVX2 code
// copies P into it, the AVX-512 code into P_LOW and P_HIGH, the encryption and the scalar decryption keep the end of
// the blocks there, their third (encryption) or fourth (decryption)
// argument.
void emit_prologue(Assembler& as, const Frame& frame, NativeKind kind);
void emit_epilogue(Assembler& as, const Frame& frame, NativeKind kind);
