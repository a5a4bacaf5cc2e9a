// The assembler's encodings against a real disassembler: every form that the
// code generator uses, with registers that need the extension bits and
// memory operands that need a SIB byte or a displacement, is emitted, written
// to a file and read back by objdump, which must print the intended
// instruction.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/x86_64/x86_assembler.h"
#include "tests/support/test_support.h"

namespace {

// One row of the encoding table: a call that emits a single instruction, and the text that objdump
// must give for it. Rows are matched with objdump's lines by position alone, so an emit that wrote
// two instructions, or none, would shift all the rows after it.
struct Case {
    // Runs against the assembler shared by the whole table, so its instruction lands directly
    // behind those of the rows before it.
    std::function<void(Assembler&)> emit;
    // It must be spelled as collapse() leaves it, with single blanks and none at the ends, since
    // the comparison is exact.
    const char* text;  // objdump's Intel syntax, spaces collapsed
};

// The rows lean on x86's special cases. RSP and R12 as a base need a SIB byte; RBP and R13 as a
// base cannot go without a displacement, hence the "+0x0" in their text; bpl and sil need a REX
// prefix. EVEX scales a one-byte displacement by the operand's size: for a 4-byte broadcast -512
// and 508 are the ends of its range (-128 * 4 and 127 * 4), while 512 and the unaligned 6 need
// four bytes. For 64-byte operands the same edges are -0x2000, 0x1fc0 and 0x2000.
const std::vector<Case>& cases()
{
    // Order matters for one row: the load of data_at(0) is relative to rip, so its text holds its
    // own place in the code. With no data in front, the target is offset 0, and 0xfffffffffffffe13
    // is -493, so that instruction must end at byte 493. Adding, removing or resizing a row ahead
    // of it changes that number; rows behind it can change freely.
    static const std::vector<Case> table = {
        {[](Assembler& a) { a.mov(EAX, ECX); }, "mov eax,ecx"},
        {[](Assembler& a) { a.mov(R15D, R8D); }, "mov r15d,r8d"},
        {[](Assembler& a) { a.mov(R9D, 0x89ABCDEFu); }, "mov r9d,0x89abcdef"},
        {[](Assembler& a) { a.mov(EBX, at(RSP, 0x80)); }, "mov ebx,DWORD PTR [rsp+0x80]"},
        {[](Assembler& a) { a.mov(R13D, at(R12, 4)); }, "mov r13d,DWORD PTR [r12+0x4]"},
        {[](Assembler& a) { a.mov(EDX, at(RBP, 0)); }, "mov edx,DWORD PTR [rbp+0x0]"},
        {[](Assembler& a) { a.mov(EDX, at(R13, 0)); }, "mov edx,DWORD PTR [r13+0x0]"},
        {[](Assembler& a) { a.mov(at(RDI, 120), R11D); }, "mov DWORD PTR [rdi+0x78],r11d"},
        {[](Assembler& a) { a.alu(ALU_XOR, R10D, EBX); }, "xor r10d,ebx"},
        {[](Assembler& a) { a.alu(ALU_ADD, EBP, R14D); }, "add ebp,r14d"},
        {[](Assembler& a) { a.alu(ALU_SUB, EDX, EBX); }, "sub edx,ebx"},
        {[](Assembler& a) { a.alu(ALU_OR, EAX, ECX); }, "or eax,ecx"},
        {[](Assembler& a) { a.alu(ALU_XOR, R8D, at_index(RSP, RAX, 4, 0)); }, "xor r8d,DWORD PTR [rsp+rax*4]"},
        {[](Assembler& a) { a.alu(ALU_XOR, EBX, at(RSI, 8)); }, "xor ebx,DWORD PTR [rsi+0x8]"},
        {[](Assembler& a) { a.alu(ALU_XOR, R15D, at_index(RSP, R13, 4, 0)); }, "xor r15d,DWORD PTR [rsp+r13*4]"},
        {[](Assembler& a) { a.mov(EBX, at_index(RSP, RBP, 4, 0)); }, "mov ebx,DWORD PTR [rsp+rbp*4]"},
        {[](Assembler& a) { a.mov(R12D, at_index(RCX, R9, 4, 0x3961)); }, "mov r12d,DWORD PTR [rcx+r9*4+0x3961]"},
        {[](Assembler& a) { a.alu(ALU_AND, R13D, 31u); }, "and r13d,0x1f"},
        {[](Assembler& a) { a.alu(ALU_AND, EAX, 31u); }, "and eax,0x1f"},
        {[](Assembler& a) { a.alu(ALU_XOR, R12D, 0x80000000u); }, "xor r12d,0x80000000"},
        {[](Assembler& a) { a.alu(ALU_ADD, EBX, 0xFFFFFFFFu); }, "add ebx,0xffffffff"},
        {[](Assembler& a) { a.imul(R9D, EBX); }, "imul r9d,ebx"},
        {[](Assembler& a) { a.imul(R11D, at(RSP, 0x1c4)); }, "imul r11d,DWORD PTR [rsp+0x1c4]"},
        {[](Assembler& a) { a.imul(EDX, at(R13, 0)); }, "imul edx,DWORD PTR [r13+0x0]"},
        {[](Assembler& a) { a.alu(ALU_SUB, R14D, at(RSP, 0x40)); }, "sub r14d,DWORD PTR [rsp+0x40]"},
        {[](Assembler& a) { a.alu(ALU_ADD, EBP, at(RSP, 0x7c)); }, "add ebp,DWORD PTR [rsp+0x7c]"},
        {[](Assembler& a) { a.imul(EBX, R14D, 0x9E3779B9u); }, "imul ebx,r14d,0x9e3779b9"},
        {[](Assembler& a) { a.imul(EBX, EBX, 3u); }, "imul ebx,ebx,0x3"},
        {[](Assembler& a) { a.shift(SHIFT_LEFT, R8D, 31); }, "shl r8d,0x1f"},
        {[](Assembler& a) { a.shift(SHIFT_RIGHT, EAX, 1); }, "shr eax,0x1"},
        {[](Assembler& a) { a.neg(R15D); }, "neg r15d"},
        {[](Assembler& a) { a.bit_not(ECX); }, "not ecx"},
        {[](Assembler& a) { a.lea(R10D, at(R11, -5)); }, "lea r10d,[r11-0x5]"},
        {[](Assembler& a) { a.lea(EBX, at(R12, 0x12345678)); }, "lea ebx,[r12+0x12345678]"},
        {[](Assembler& a) { a.lea(EAX, at_index(RBX, RCX, 1, 0)); }, "lea eax,[rbx+rcx*1]"},
        {[](Assembler& a) { a.lea(R9D, at_index(R13, R12, 1, 0)); }, "lea r9d,[r13+r12*1+0x0]"},
        {[](Assembler& a) { a.lea(R14D, at_index(RBP, R8, 1, 0)); }, "lea r14d,[rbp+r8*1+0x0]"},
        {[](Assembler& a) { a.mov(R9D, at_index(RCX, RAX, 4, 0)); }, "mov r9d,DWORD PTR [rcx+rax*4]"},
        {[](Assembler& a) { a.shlx(R8D, EBX, R13D); }, "shlx r8d,ebx,r13d"},
        {[](Assembler& a) { a.shrx(ECX, R9D, ECX); }, "shrx ecx,r9d,ecx"},
        {[](Assembler& a) { a.andn(EAX, R12D, ECX); }, "andn eax,r12d,ecx"},
        {[](Assembler& a) { a.andn(R10D, EBX, R15D); }, "andn r10d,ebx,r15d"},
        {[](Assembler& a) { a.bzhi(EAX, R12D, ESI); }, "bzhi eax,r12d,esi"},
        {[](Assembler& a) { a.bzhi(R9D, EBX, R14D); }, "bzhi r9d,ebx,r14d"},
        {[](Assembler& a) { a.rorx(RAX, RBX, 31); }, "rorx rax,rbx,0x1f"},
        {[](Assembler& a) { a.rorx(RAX, R13, 0); }, "rorx rax,r13,0x0"},
        {[](Assembler& a) { a.rorx(R9, RBP, 17); }, "rorx r9,rbp,0x11"},
        {[](Assembler& a) { a.lea(EDX, scaled(R8, 8, 0)); }, "lea edx,[r8*8+0x0]"},
        {[](Assembler& a) { a.lea(R11D, scaled(RBP, 4, 0)); }, "lea r11d,[rbp*4+0x0]"},
        {[](Assembler& a) { a.movzx_byte(EAX, EBX); }, "movzx eax,bl"},
        {[](Assembler& a) { a.movzx_byte(EAX, EBP); }, "movzx eax,bpl"},
        {[](Assembler& a) { a.movzx_byte(EAX, EDX); }, "movzx eax,dl"},
        {[](Assembler& a) { a.movzx_byte(EAX, R13D); }, "movzx eax,r13b"},
        {[](Assembler& a) { a.movzx_byte(R10D, R8D); }, "movzx r10d,r8b"},
        {[](Assembler& a) { a.movzx_byte(R9D, ESI); }, "movzx r9d,sil"},
        {[](Assembler& a) { a.mov(R11D, at_index(RCX, RAX, 4, 0x1a61)); }, "mov r11d,DWORD PTR [rcx+rax*4+0x1a61]"},
        {[](Assembler& a) { a.mov(RSI, RDI); }, "mov rsi,rdi"},
        {[](Assembler& a) { a.mov(RAX, at(RSP, 8)); }, "mov rax,QWORD PTR [rsp+0x8]"},
        {[](Assembler& a) { a.mov(at(RSP, 0x400), RCX); }, "mov QWORD PTR [rsp+0x400],rcx"},
        {[](Assembler& a) { a.alu(ALU_ADD, RDI, 124u); }, "add rdi,0x7c"},
        {[](Assembler& a) { a.alu(ALU_AND, RSP, static_cast<std::uint32_t>(-32)); }, "and rsp,0xffffffffffffffe0"},
        {[](Assembler& a) { a.alu(ALU_CMP, RDI, at(RSP, 0x100)); }, "cmp rdi,QWORD PTR [rsp+0x100]"},
        {[](Assembler& a) { a.lea(RSI, at(RDI, 248)); }, "lea rsi,[rdi+0xf8]"},
        {[](Assembler& a) { a.push(R12); }, "push r12"},
        {[](Assembler& a) { a.pop(RBX); }, "pop rbx"},
        {[](Assembler& a) { a.vmov(Ymm{3}, at(RSI, 64)); }, "vmovdqu ymm3,YMMWORD PTR [rsi+0x40]"},
        {[](Assembler& a) { a.vmov(Ymm{12}, at(RSP, 0x1000)); }, "vmovdqu ymm12,YMMWORD PTR [rsp+0x1000]"},
        {[](Assembler& a) { a.vmov(at(RDX, 32), Ymm{11}); }, "vmovdqu YMMWORD PTR [rdx+0x20],ymm11"},
        {[](Assembler& a) { a.vop(VEC_XOR, Ymm{1}, Ymm{2}, Ymm{3}); }, "vpxor ymm1,ymm2,ymm3"},
        {[](Assembler& a) { a.vop(VEC_ADD, Ymm{9}, Ymm{10}, Ymm{14}); }, "vpaddd ymm9,ymm10,ymm14"},
        {[](Assembler& a) { a.vop(VEC_SUB, Ymm{0}, Ymm{12}, Ymm{5}); }, "vpsubd ymm0,ymm12,ymm5"},
        {[](Assembler& a) { a.vop(VEC_OR, Ymm{4}, Ymm{12}, Ymm{13}); }, "vpor ymm4,ymm12,ymm13"},
        {[](Assembler& a) { a.vop(VEC_AND, Ymm{12}, Ymm{7}, Ymm{13}); }, "vpand ymm12,ymm7,ymm13"},
        {[](Assembler& a) { a.vop(VEC_MUL, Ymm{6}, Ymm{11}, Ymm{12}); }, "vpmulld ymm6,ymm11,ymm12"},
        {[](Assembler& a) { a.vop(VEC_SHL_VAR, Ymm{12}, Ymm{3}, Ymm{12}); }, "vpsllvd ymm12,ymm3,ymm12"},
        {[](Assembler& a) { a.vop(VEC_SHR_VAR, Ymm{13}, Ymm{8}, Ymm{13}); }, "vpsrlvd ymm13,ymm8,ymm13"},
        {[](Assembler& a) { a.vop(VEC_PERM, Ymm{12}, Ymm{5}, at(RSP, 0x60)); },
         "vpermd ymm12,ymm5,YMMWORD PTR [rsp+0x60]"},
        {[](Assembler& a) { a.vshift(SHIFT_LEFT, Ymm{14}, Ymm{9}, 28); }, "vpslld ymm14,ymm9,0x1c"},
        {[](Assembler& a) { a.vshift(SHIFT_RIGHT, Ymm{2}, Ymm{10}, 31); }, "vpsrld ymm2,ymm10,0x1f"},
        {[](Assembler& a) { a.vblend(Ymm{12}, Ymm{12}, Ymm{13}, Ymm{14}); }, "vblendvps ymm12,ymm12,ymm13,ymm14"},
        {[](Assembler& a) { a.vop(VEC_UNPACK_LO32, Ymm{0}, Ymm{8}, at(RDI, 0x5c)); },
         "vpunpckldq ymm0,ymm8,YMMWORD PTR [rdi+0x5c]"},
        {[](Assembler& a) { a.vop(VEC_UNPACK_HI32, Ymm{7}, Ymm{8}, at(RDI, 0x1fc)); },
         "vpunpckhdq ymm7,ymm8,YMMWORD PTR [rdi+0x1fc]"},
        {[](Assembler& a) { a.vop(VEC_UNPACK_LO64, Ymm{11}, Ymm{1}, Ymm{3}); }, "vpunpcklqdq ymm11,ymm1,ymm3"},
        {[](Assembler& a) { a.vop(VEC_UNPACK_HI64, Ymm{3}, Ymm{5}, Ymm{15}); }, "vpunpckhqdq ymm3,ymm5,ymm15"},
        {[](Assembler& a) { a.vop(VEC_ANDN, Ymm{13}, Ymm{2}, at(RSP, 0x80)); },
         "vpandn ymm13,ymm2,YMMWORD PTR [rsp+0x80]"},
        {[](Assembler& a) { a.vblend(Ymm{8}, Ymm{8}, Ymm{3}, 0x5a); }, "vpblendd ymm8,ymm8,ymm3,0x5a"},
        {[](Assembler& a) { a.vblend(Ymm{2}, Ymm{11}, Ymm{14}, 0x80); }, "vpblendd ymm2,ymm11,ymm14,0x80"},
        {[](Assembler& a) { a.vop(VEC_SHL_VAR, Ymm{12}, Ymm{3}, at(RSP, 0x40)); },
         "vpsllvd ymm12,ymm3,YMMWORD PTR [rsp+0x40]"},
        {[](Assembler& a) { a.vop(VEC_SHR_VAR, Ymm{1}, Ymm{0}, at(RDX, 0x1000)); },
         "vpsrlvd ymm1,ymm0,YMMWORD PTR [rdx+0x1000]"},
        {[](Assembler& a) { a.vmaskload(Ymm{9}, Ymm{15}, at(RDI, 0x60)); },
         "vpmaskmovd ymm9,ymm15,YMMWORD PTR [rdi+0x60]"},
        {[](Assembler& a) { a.vmaskstore(at(RDI, 0x20), Ymm{15}, Ymm{10}); },
         "vpmaskmovd YMMWORD PTR [rdi+0x20],ymm15,ymm10"},
        {[](Assembler& a) { a.vperm128(Ymm{12}, Ymm{8}, Ymm{0}, 0x20); }, "vperm2i128 ymm12,ymm8,ymm0,0x20"},
        {[](Assembler& a) { a.vperm128(Ymm{13}, Ymm{11}, Ymm{3}, 0x31); }, "vperm2i128 ymm13,ymm11,ymm3,0x31"},
        {[](Assembler& a) { a.vzeroupper(); }, "vzeroupper"},
        {[](Assembler& a) { a.vmov(Zmm{3}, at(RSI, 64)); }, "vmovdqu32 zmm3,ZMMWORD PTR [rsi+0x40]"},
        {[](Assembler& a) { a.vmov(Zmm{17}, at(R12, 0x20)); }, "vmovdqu32 zmm17,ZMMWORD PTR [r12+0x20]"},
        {[](Assembler& a) { a.vmov(Zmm{30}, data_at(0)); }, "vmovdqu32 zmm30,ZMMWORD PTR [rip+0xfffffffffffffe13] # 0x0"},
        {[](Assembler& a) { a.vmov(at(RAX, -0x2000), Zmm{25}); }, "vmovdqu32 ZMMWORD PTR [rax-0x2000],zmm25"},
        {[](Assembler& a) { a.vmov(at(RDX, 0x2040), Zmm{8}); }, "vmovdqu32 ZMMWORD PTR [rdx+0x2040],zmm8"},
        {[](Assembler& a) { a.vmov(Zmm{9}, Zmm{28}); }, "vmovdqa32 zmm9,zmm28"},
        {[](Assembler& a) { a.vmov(Zmm{24}, Zmm{7}); }, "vmovdqa32 zmm24,zmm7"},
        {[](Assembler& a) { a.vop(VEC_XOR, Zmm{1}, Zmm{18}, Zmm{27}); }, "vpxord zmm1,zmm18,zmm27"},
        {[](Assembler& a) { a.vop(VEC_ADD, Zmm{19}, Zmm{10}, Zmm{14}); }, "vpaddd zmm19,zmm10,zmm14"},
        {[](Assembler& a) { a.vop(VEC_SUB, Zmm{0}, Zmm{12}, Zmm{31}); }, "vpsubd zmm0,zmm12,zmm31"},
        {[](Assembler& a) { a.vop(VEC_OR, Zmm{26}, Zmm{26}, Zmm{27}); }, "vpord zmm26,zmm26,zmm27"},
        {[](Assembler& a) { a.vop(VEC_MUL, Zmm{6}, Zmm{11}, Zmm{22}); }, "vpmulld zmm6,zmm11,zmm22"},
        {[](Assembler& a) { a.vop(VEC_SHL_VAR, Zmm{26}, Zmm{3}, Zmm{26}); }, "vpsllvd zmm26,zmm3,zmm26"},
        {[](Assembler& a) { a.vop(VEC_SHR_VAR, Zmm{27}, Zmm{20}, Zmm{27}); }, "vpsrlvd zmm27,zmm20,zmm27"},
        {[](Assembler& a) { a.vop(VEC_XOR, Zmm{5}, Zmm{21}, at(RSP, 0x80)); }, "vpxord zmm5,zmm21,ZMMWORD PTR [rsp+0x80]"},
        {[](Assembler& a) { a.vop(VEC_UNPACK_LO64, Zmm{2}, Zmm{3}, Zmm{4}); }, "vpunpcklqdq zmm2,zmm3,zmm4"},
        {[](Assembler& a) { a.vop_broadcast(VEC_AND, Zmm{26}, Zmm{13}, at(RCX, 0)); }, "vpandd zmm26,zmm13,DWORD BCST [rcx]"},
        {[](Assembler& a) { a.vop_broadcast(VEC_ANDN, Zmm{27}, Zmm{29}, at(RCX, 0)); }, "vpandnd zmm27,zmm29,DWORD BCST [rcx]"},
        {[](Assembler& a) { a.vop_broadcast(VEC_SUB, Zmm{16}, Zmm{16}, at(RCX, 4)); }, "vpsubd zmm16,zmm16,DWORD BCST [rcx+0x4]"},
        {[](Assembler& a) { a.vop_broadcast(VEC_MUL, Zmm{4}, Zmm{23}, at(RSI, -512)); }, "vpmulld zmm4,zmm23,DWORD BCST [rsi-0x200]"},
        {[](Assembler& a) { a.vop_broadcast(VEC_ADD, Zmm{12}, Zmm{8}, at(RSI, 508)); }, "vpaddd zmm12,zmm8,DWORD BCST [rsi+0x1fc]"},
        {[](Assembler& a) { a.vop_broadcast(VEC_XOR, Zmm{12}, Zmm{8}, at(RSI, 512)); }, "vpxord zmm12,zmm8,DWORD BCST [rsi+0x200]"},
        {[](Assembler& a) { a.vop_broadcast(VEC_XOR, Zmm{2}, Zmm{3}, at(R13, 6)); }, "vpxord zmm2,zmm3,DWORD BCST [r13+0x6]"},
        {[](Assembler& a) { a.vbroadcast(Zmm{28}, at(RSI, 0x24)); }, "vpbroadcastd zmm28,DWORD PTR [rsi+0x24]"},
        {[](Assembler& a) { a.vbroadcast(Zmm{11}, at(R9, -4)); }, "vpbroadcastd zmm11,DWORD PTR [r9-0x4]"},
        {[](Assembler& a) { a.vshift(SHIFT_LEFT, Zmm{14}, Zmm{25}, 28); }, "vpslld zmm14,zmm25,0x1c"},
        {[](Assembler& a) { a.vshift(SHIFT_RIGHT, Zmm{26}, Zmm{10}, 31); }, "vpsrld zmm26,zmm10,0x1f"},
        {[](Assembler& a) { a.vpermi2(Zmm{26}, Zmm{30}, Zmm{31}); }, "vpermi2d zmm26,zmm30,zmm31"},
        {[](Assembler& a) { a.vpermi2(Zmm{3}, Zmm{30}, Zmm{31}); }, "vpermi2d zmm3,zmm30,zmm31"},
        {[](Assembler& a) { a.vpermi2(Zmm{5}, Zmm{26}, at(R10, 0x40)); }, "vpermi2d zmm5,zmm26,ZMMWORD PTR [r10+0x40]"},
        {[](Assembler& a) { a.vpermi2(Zmm{19}, Zmm{26}, at(R10, -0x2000)); },
         "vpermi2d zmm19,zmm26,ZMMWORD PTR [r10-0x2000]"},
        {[](Assembler& a) { a.vpermt2(Zmm{17}, Zmm{3}, at(R10, 0x1fc0)); },
         "vpermt2d zmm17,zmm3,ZMMWORD PTR [r10+0x1fc0]"},
        {[](Assembler& a) { a.vpermt2(Zmm{0}, Zmm{25}, at(R13, 0x44)); }, "vpermt2d zmm0,zmm25,ZMMWORD PTR [r13+0x44]"},
        {[](Assembler& a) { a.vpermt2(Zmm{9}, Zmm{18}, at(R10, 0x2000)); }, "vpermt2d zmm9,zmm18,ZMMWORD PTR [r10+0x2000]"},
        {[](Assembler& a) { a.vshldv(Zmm{3}, Zmm{27}, Zmm{19}); }, "vpshldvd zmm3,zmm27,zmm19"},
        {[](Assembler& a) { a.vshldv(Zmm{20}, Zmm{1}, Zmm{5}); }, "vpshldvd zmm20,zmm1,zmm5"},
        {[](Assembler& a) { a.vternlog_broadcast(Zmm{20}, Zmm{5}, at(RSI, 0x40), 0x96); },
         "vpternlogd zmm20,zmm5,DWORD BCST [rsi+0x40],0x96"},
        {[](Assembler& a) { a.vternlog_broadcast(Zmm{2}, Zmm{27}, at(RSI, -0x104), 0x96); },
         "vpternlogd zmm2,zmm27,DWORD BCST [rsi-0x104],0x96"},
        {[](Assembler& a) { a.vinsert_high(Zmm{5}, Zmm{5}, at(RDI, 0x60)); },
         "vinserti32x8 zmm5,zmm5,YMMWORD PTR [rdi+0x60],0x1"},
        {[](Assembler& a) { a.vinsert_high(Zmm{7}, Zmm{7}, at(RDI, 0x1f4)); },
         "vinserti32x8 zmm7,zmm7,YMMWORD PTR [rdi+0x1f4],0x1"},
        {[](Assembler& a) { a.vinsert_high(Zmm{17}, Zmm{1}, at(R8, -0x1000)); },
         "vinserti32x8 zmm17,zmm1,YMMWORD PTR [r8-0x1000],0x1"},
        {[](Assembler& a) { a.vshuffle128(Zmm{24}, Zmm{16}, Zmm{20}, 0x88); }, "vshufi32x4 zmm24,zmm16,zmm20,0x88"},
        {[](Assembler& a) { a.vshuffle128(Zmm{3}, Zmm{9}, Zmm{30}, 0xdd); }, "vshufi32x4 zmm3,zmm9,zmm30,0xdd"},
        {[](Assembler& a) { a.ret(); }, "ret"},
    };
    // The table is static, so the reference stays valid and repeated calls give the same rows in
    // the same order, which the test needs when it indexes them.
    return table;
}

// The width comes from the operands, and the kinds of registers do not mix:
// a vector or 64-bit register where a 32-bit one is meant does not compile.
template <typename Dst, typename Src>
concept MovCompiles = requires(Assembler a, Dst d, Src s) { a.mov(d, s); };
// A call that does not compile makes the concept false instead of breaking the build, which is
// what lets the assertions below state refusals. The operands are only parameters of the requires
// expression, so no assembler is ever built for it.
template <typename Reg>
concept NegCompiles = requires(Assembler a, Reg r) { a.neg(r); };
// Only the last operand varies; the first two are fixed as Ymm, so the question is what may stand
// beside 256-bit registers.
template <typename Reg>
concept VopCompiles = requires(Assembler a, Reg r) { a.vop(VEC_XOR, Ymm{0}, Ymm{1}, r); };

// These are checked when the test is compiled: a broken overload set stops the build rather than
// failing a run.
static_assert(MovCompiles<Gpr32, Gpr32> && MovCompiles<Gpr64, Gpr64> && MovCompiles<Gpr32, Mem>);
// Mixed widths are refused in both directions, so neither a silent truncation nor a silent
// widening can be written as a plain mov.
static_assert(!MovCompiles<Gpr32, Gpr64> && !MovCompiles<Gpr64, Gpr32> && !MovCompiles<Gpr32, Ymm> &&
              !MovCompiles<Ymm, Gpr32>);
// Refusing int shows that a bare number does not turn into a register by implicit conversion.
static_assert(NegCompiles<Gpr32> && !NegCompiles<Ymm> && !NegCompiles<Gpr64> && !NegCompiles<int>);
// The last source may be a register or memory, as in the table's vpermd and vpandn rows.
static_assert(VopCompiles<Ymm> && VopCompiles<Mem> && !VopCompiles<Gpr32> && !VopCompiles<int>);

// Turns each run of blanks and tabs into one blank and drops those at both ends, so that objdump's
// column padding does not matter: "mov    eax,ecx" becomes "mov eax,ecx". An empty text stays
// empty.
std::string collapse(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            // The first test drops leading blanks, the second keeps a run from adding more than
            // one.
            if (!out.empty() && out.back() != ' ')
                out += ' ';
        } else {
            out += c;
        }
    }
    // A run at the end of the text has already left its one blank in the result, so it is taken
    // off here.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// objdump's listing of raw x86-64 bytes: the instruction text of each line.
std::vector<std::string> disassemble(const test::TempDir& dir, const unsigned char* code, std::size_t length)
{
    const std::string path = dir.file("code.bin");
    // Only the bytes that were emitted go to the file. The rest of the callers' buffers is not
    // initialised and would be listed as further instructions.
    test::write_file(path, test::Bytes(code, code + length));
    // A raw file names neither its format nor its processor, so both are given, and -D
    // disassembles the contents without needing a section marked as code. The Intel syntax is the
    // one that the expected texts are written in.
    const test::RunResult r = test::run("/usr/bin/objdump", {"-D", "-b", "binary", "-m", "i386:x86-64", "-M", "intel", path});
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        // A last line without a newline still counts and runs to the end of the output.
        if (end == std::string::npos)
            end = r.out.size();
        const std::string line = r.out.substr(start, end - start);
        // For such a last line this is one past the size, which ends the loop as well.
        start = end + 1;
        // "   0:\t89 c8                \tmov    eax,ecx"
        const std::size_t colon = line.find(":\t");
        // The headings hold no colon directly followed by a tab: the file's name is followed by
        // blanks, and the section's label ends in its colon. They are skipped along with empty
        // lines.
        if (colon == std::string::npos)
            continue;
        // The search starts behind the tab that follows the colon, at the first byte in hex, and
        // so finds the tab between the bytes and the instruction. In the line above the colon is
        // at 4, so it starts at 6.
        const std::size_t tab = line.find('\t', colon + 2);
        // objdump prints at most 7 bytes of an x86 instruction on a line and puts the rest on a
        // line of its own, without a text. The 8-byte "lea ebx,[r12+0x12345678]" takes two lines;
        // skipping the second keeps one entry for each instruction.
        if (tab == std::string::npos)
            continue;
        lines.push_back(collapse(line.substr(tab + 1)));
    }
    // The number of entries is the number of instructions that objdump saw. Callers assert it
    // before they index the result.
    return lines;
}

}  // namespace

// All rows are emitted into one buffer and disassembled in a single run of objdump. A wrong length
// in one encoding therefore also shows in the rows behind it, as the disassembler loses its step.
TEST(X86Assembler, EveryFormDisassemblesAsIntended)
{
    if (!test::file_exists("/usr/bin/objdump"))
        GTEST_SKIP() << "/usr/bin/objdump is not installed (binutils)";
    test::TempDir dir;
    // Must hold the code of the whole table; a table that outgrows it fails at the overflow check
    // below.
    unsigned char code[4096];
    // The fourth value is the size of the data in front of the code. It is 0 here, so data_at(0)
    // means the first byte of the code.
    Assembler as{code, sizeof code, 0, 0, false};
    for (const Case& c : cases())
        c.emit(as);
    // Stops the test here, since code that was cut short would only give misleading differences
    // below.
    ASSERT_FALSE(as.overflow);
    const std::vector<std::string> lines = disassemble(dir, code, as.length);
    // Guards the indexing in the loop below, where a row and a line with the same number are taken
    // as a pair.
    ASSERT_EQ(lines.size(), cases().size());
    // Differences do not end the loop, so one run reports each row that is wrong, with its index
    // in the table.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], cases()[i].text) << "case " << i;
    // The counts agree with the listing: every instruction, and as moves the
    // movs between two registers (no memory operand, no immediate), of
    // general and of 512-bit registers.
    int moves = 0;
    // The blank in "mov " keeps movzx out, and "vmovdqa32 " is the form between two registers,
    // unlike the vmovdqu loads and stores. "PTR" marks a memory operand and "0x" an immediate, so
    // "mov r9d,0x89abcdef" is not counted.
    for (const std::string& line : lines)
        if ((line.rfind("mov ", 0) == 0 || line.rfind("vmovdqa32 ", 0) == 0) && line.find("PTR") == std::string::npos &&
            line.find("0x") == std::string::npos)
            ++moves;
    // Each row adds one to the assembler's count, so a form that forgets to count, or counts
    // twice, fails here.
    EXPECT_EQ(as.counts.instructions, static_cast<int>(lines.size()));
    EXPECT_EQ(as.counts.moves, moves);
    // Keeps the comparison above from passing with nothing to compare. The table has exactly five
    // such rows: two 32-bit movs, one 64-bit mov and two vmovdqa32, so removing one of them fails
    // here.
    EXPECT_GE(moves, 5);
}

// Compares raw bytes instead of going through objdump, so it also runs where binutils is not
// installed.
TEST(X86Assembler, RipOperandsAndJumpsCountFromTheNextInstruction)
{
    // The data lies in front of the code: with 64 bytes of data, a load of
    // data word 8 at code offset 0 (an instruction of 7 bytes) reaches back
    // 64 - 8 + 7 = 63 bytes; a jump back to 0 at offset 11 (an instruction
    // of 6 bytes) takes -17.
    unsigned char code[64];
    // The 64 only tells the assembler how far in front of the code the data starts; the buffer
    // itself holds code alone.
    Assembler as{code, sizeof code, 0, 64, false};
    as.mov(RAX, data_at(8));
    // Four bytes, because RSP as a base needs a SIB byte even without a displacement. With the 7
    // bytes of the load, this puts the jump at offset 11.
    as.alu(ALU_CMP, RDI, at(RSP, 0));
    // The jump's distance depends on this offset, so a wrong length is reported here rather than
    // as a puzzling byte further on.
    ASSERT_EQ(as.length, 11u);
    // The argument is the target's offset in the code, not a distance: from the jump's end at 11 +
    // 6 = 17 back to 0 is -17.
    as.jne_back(0);
    ASSERT_FALSE(as.overflow);
    // The distances are 32-bit little-endian numbers: C1 FF FF FF is -63 in the load, and EF FF FF
    // FF is -17 behind the jump's opcode 0F 85.
    const unsigned char want[] = {0x48, 0x8B, 0x05, 0xC1, 0xFF, 0xFF, 0xFF, 0x48, 0x3B, 0x3C,
                                  0x24, 0x0F, 0x85, 0xEF, 0xFF, 0xFF, 0xFF};
    // Equal lengths are needed before the loop, which would otherwise read bytes of the buffer
    // that were not written.
    ASSERT_EQ(as.length, sizeof want);
    for (std::size_t i = 0; i < sizeof want; ++i)
        EXPECT_EQ(code[i], want[i]) << "byte " << i;
}

// The counterpart to the load above: here the data byte lies ahead of the instruction, so the
// displacement is positive.
TEST(X86Assembler, ALeaOfDataReachesItThroughRip)
{
    // With 64 bytes of data in front of the code, data byte 128 is code
    // offset 0x40: 57 bytes past the end of a 7-byte lea at offset 0.
    if (!test::file_exists("/usr/bin/objdump"))
        GTEST_SKIP() << "/usr/bin/objdump is not installed (binutils)";
    test::TempDir dir;
    unsigned char code[16];
    Assembler as{code, sizeof code, 0, 64, false};
    // 128 - 64 = 64 is the offset from the start of the code, and 64 - 7 = 57 = 0x39 the
    // displacement. The target is beyond the 16-byte buffer, which does no harm, as the code is
    // only disassembled and not run.
    as.lea(RCX, data_at(128));
    ASSERT_FALSE(as.overflow);
    const std::vector<std::string> lines = disassemble(dir, code, as.length);
    ASSERT_EQ(lines.size(), 1u);
    // objdump adds the target it worked out behind the "#", counting the file's first byte as 0: 7
    // + 0x39 = 0x40. This confirms the displacement and the instruction's length together.
    EXPECT_EQ(lines[0], "lea rcx,[rip+0x39] # 0x40");
}

// Fills the buffer to its last byte first, then asks for one byte more, so both sides of the limit
// are tested.
TEST(X86Assembler, AFullBufferIsReportedNotOverrun)
{
    // Larger than the size given to the assembler and set to zero, so that a write past the limit
    // stays inside the array and can be seen.
    unsigned char code[8] = {};
    // The limit of 5 is exactly the length of the mov below: an opcode byte and a 32-bit
    // immediate.
    Assembler as{code, 5, 0, 0, false};
    as.mov(EAX, 1u);
    // A buffer that is exactly full is not an overflow.
    EXPECT_FALSE(as.overflow);
    as.ret();
    EXPECT_TRUE(as.overflow);
    // The ret that did not fit leaves the length as it was, so it still covers only whole
    // instructions.
    EXPECT_EQ(as.length, 5u);
    // The encoding of ret is 0xC3, not zero, so writing it here despite the limit would show.
    EXPECT_EQ(code[5], 0);
}
