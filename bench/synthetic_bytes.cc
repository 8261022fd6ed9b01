#include "bench/synthetic_bytes.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace quaystep::bench {
namespace {

void append_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

// What follows an instruction's opcode bytes.
enum class Operand : std::uint8_t {
  None,
  RegReg,  // ModRM, register to register
  Stack8,  // ModRM, [rbp + disp8]
  Rip32,   // ModRM, [rip + disp32]
  Rel32,   // a branch's 32-bit displacement
};

struct Shape {
  std::array<std::uint8_t, 3> opcode;
  std::uint8_t opcode_size;
  Operand operand;
  std::uint8_t immediate_size;  // 0, 1 or 4
};

// Most frequent first: the picking weights fall with the position.
constexpr Shape kShapes[] = {
    {{0x48, 0x89}, 2, Operand::RegReg, 0},        // mov r64, r64
    {{0x48, 0x8B}, 2, Operand::Stack8, 0},        // mov r64, [rbp-n]
    {{0xE8}, 1, Operand::Rel32, 0},               // call rel32
    {{0x48, 0x8D}, 2, Operand::Rip32, 0},         // lea r64, [rip+d]
    {{0x74}, 1, Operand::None, 1},                // je rel8
    {{0x48, 0x85}, 2, Operand::RegReg, 0},        // test r64, r64
    {{0x75}, 1, Operand::None, 1},                // jne rel8
    {{0x48, 0x89}, 2, Operand::Stack8, 0},        // mov [rbp-n], r64
    {{0x89}, 1, Operand::RegReg, 0},              // mov r32, r32
    {{0x8B}, 1, Operand::Stack8, 0},              // mov r32, [rbp-n]
    {{0x48, 0x8B}, 2, Operand::Rip32, 0},         // mov r64, [rip+d]
    {{0x31}, 1, Operand::RegReg, 0},              // xor r32, r32
    {{0x48, 0x83}, 2, Operand::RegReg, 1},        // add/sub/cmp r64, imm8
    {{0xE9}, 1, Operand::Rel32, 0},               // jmp rel32
    {{0xEB}, 1, Operand::None, 1},                // jmp rel8
    {{0x0F, 0x84}, 2, Operand::Rel32, 0},         // je rel32
    {{0x48, 0x39}, 2, Operand::RegReg, 0},        // cmp r64, r64
    {{0x85}, 1, Operand::RegReg, 0},              // test r32, r32
    {{0x0F, 0x85}, 2, Operand::Rel32, 0},         // jne rel32
    {{0x41, 0x89}, 2, Operand::RegReg, 0},        // mov r32, r32 (r8-r15)
    {{0x4C, 0x89}, 2, Operand::RegReg, 0},        // mov r64, r64 (r8-r15)
    {{0x49, 0x8B}, 2, Operand::Stack8, 0},        // mov r64, [r8-r15]
    {{0xB8}, 1, Operand::None, 4},                // mov eax, imm32
    {{0x48, 0x8D}, 2, Operand::Stack8, 0},        // lea r64, [rbp-n]
    {{0x83}, 1, Operand::RegReg, 1},              // add/sub/cmp r32, imm8
    {{0xC7}, 1, Operand::Stack8, 4},              // mov dword [rbp-n], imm32
    {{0x48, 0xC7}, 2, Operand::Stack8, 4},        // mov qword [rbp-n], imm32
    {{0x0F, 0xB6}, 2, Operand::Stack8, 0},        // movzx r32, byte [rbp-n]
    {{0x39}, 1, Operand::RegReg, 0},              // cmp r32, r32
    {{0x48, 0x01}, 2, Operand::RegReg, 0},        // add r64, r64
    {{0x48, 0x29}, 2, Operand::RegReg, 0},        // sub r64, r64
    {{0x4C, 0x8B}, 2, Operand::Stack8, 0},        // mov r64, [rbp-n] (r8-r15)
    {{0x41, 0xFF}, 2, Operand::Stack8, 0},        // call/jmp [r8-r15]
    {{0xFF}, 1, Operand::Rip32, 0},               // call [rip+d]
    {{0x66, 0x0F, 0xEF}, 3, Operand::RegReg, 0},  // pxor xmm, xmm
    {{0xF3, 0x0F, 0x10}, 3, Operand::Stack8, 0},  // movss xmm, [rbp-n]
    {{0xF2, 0x0F, 0x11}, 3, Operand::Stack8, 0},  // movsd [rbp-n], xmm
    {{0x0F, 0x28}, 2, Operand::RegReg, 0},        // movaps xmm, xmm
    {{0x3C}, 1, Operand::None, 1},                // cmp al, imm8
    {{0x80}, 1, Operand::Stack8, 1},              // cmp byte [rbp-n], imm8
    {{0x48, 0xC1}, 2, Operand::RegReg, 1},        // shl/shr r64, imm8
    {{0x21}, 1, Operand::RegReg, 0},              // and r32, r32
    {{0x09}, 1, Operand::RegReg, 0},              // or r32, r32
    {{0x48, 0x63}, 2, Operand::RegReg, 0},        // movsxd r64, r32
    {{0x0F, 0x94}, 2, Operand::RegReg, 0},        // sete r8
    {{0x7E}, 1, Operand::None, 1},                // jle rel8
    {{0x7F}, 1, Operand::None, 1},                // jg rel8
    {{0x72}, 1, Operand::None, 1},                // jb rel8
    {{0x0F, 0x8E}, 2, Operand::Rel32, 0},         // jle rel32
    {{0x48, 0x3B}, 2, Operand::Stack8, 0},        // cmp r64, [rbp-n]
    {{0x44, 0x8B}, 2, Operand::Stack8, 0},        // mov r32, [rbp-n] (r8-r15)
    {{0x45, 0x31}, 2, Operand::RegReg, 0},        // xor r32, r32 (r8-r15)
    {{0x66, 0x89}, 2, Operand::Stack8, 0},        // mov word [rbp-n], r16
    {{0x88}, 1, Operand::Stack8, 0},              // mov byte [rbp-n], r8
    {{0x48, 0x81}, 2, Operand::RegReg, 4},        // add/sub/cmp r64, imm32
    {{0x48, 0xB8}, 2, Operand::Rip32, 4},         // movabs r64, imm64 (as disp + imm)
    {{0xC6}, 1, Operand::Stack8, 1},              // mov byte [rbp-n], imm8
    {{0x0F, 0xAF}, 2, Operand::RegReg, 0},        // imul r32, r32
    {{0x48, 0xF7}, 2, Operand::RegReg, 0},        // neg/not r64
    {{0x99}, 1, Operand::None, 0},                // cdq
    {{0xF7}, 1, Operand::RegReg, 0},              // neg/not r32
    {{0x0F, 0x1F}, 2, Operand::Stack8, 0},        // nop dword [rbp-n]
    {{0x90}, 1, Operand::None, 0},                // nop
    {{0xC3}, 1, Operand::None, 0},                // ret
};
constexpr std::size_t kShapeCount = sizeof(kShapes) / sizeof(kShapes[0]);
static_assert(kShapeCount == 64);
// These three set how well the code compresses (44 % kept at zstd -15).
constexpr double kShapeSkew = 1.4;           // Zipf exponent of the shapes
constexpr std::size_t kDisplacements = 300;  // the pool's size
constexpr unsigned kPooledPercent = 90;      // displacements from the pool

// Emits one function after another: prologue, body, epilogue, int3 padding.
class CodeWriter {
 public:
  explicit CodeWriter(unsigned seed) : random_(seed), shape_(shape_weights()) {
    std::mt19937 pool_random(seed ^ 0x5eedu);
    for (auto& d : displacements_) {
      d = pool_random() & 0xFFFFF;
      if (pool_random() % 2) d = ~d + 1;  // backwards as often as forwards
    }
  }

  void write_function(std::string& out) {
    out += "\x55\x48\x89\xE5";  // push rbp; mov rbp, rsp
    const unsigned body = 8 + random_() % 60;
    for (unsigned i = 0; i < body; ++i) write_instruction(out);
    out += "\x5D\xC3";  // pop rbp; ret
    while (out.size() % 16 != 0) out += '\xCC';
  }

 private:
  static std::discrete_distribution<std::size_t> shape_weights() {
    std::array<double, kShapeCount> weights;
    for (std::size_t i = 0; i < kShapeCount; ++i) weights[i] = 1 / std::pow(i + 1.0, kShapeSkew);
    return {weights.begin(), weights.end()};
  }

  // Low registers far more often than high ones, as compilers allocate.
  unsigned reg() {
    static constexpr std::uint8_t kOrder[] = {0, 7, 6, 1, 2, 3};
    return kOrder[registers_(random_) % 6];
  }

  std::uint32_t displacement(std::uint32_t spread) {
    if (random_() % 100 < kPooledPercent) return displacements_[random_() % kDisplacements];
    return random_() & spread;
  }

  void write_instruction(std::string& out) {
    const Shape& shape = kShapes[shape_(random_)];
    out.append(reinterpret_cast<const char*>(shape.opcode.data()), shape.opcode_size);
    switch (shape.operand) {
      case Operand::None:
        break;
      case Operand::RegReg:
        out += static_cast<char>(0xC0 | reg() << 3 | reg());
        break;
      case Operand::Stack8:
        out += static_cast<char>(0x45 | reg() << 3);
        out += static_cast<char>(-8 * static_cast<int>(1 + random_() % 12));
        break;
      case Operand::Rip32:
        out += static_cast<char>(0x05 | reg() << 3);
        append_u32(out, displacement(0xFFFFFF));
        break;
      case Operand::Rel32:
        append_u32(out, displacement(0x3FFFF));
        break;
    }
    if (shape.immediate_size == 1) out += static_cast<char>(random_() % 16);
    if (shape.immediate_size == 4)
      append_u32(out, random_() % 100 < 70 ? random_() % 64 : random_() % 65536);
  }

  std::mt19937 random_;
  std::discrete_distribution<std::size_t> shape_;
  std::geometric_distribution<unsigned> registers_{0.45};
  std::array<std::uint32_t, kDisplacements> displacements_{};
};

}  // namespace

std::string noise_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string source_text_bytes(std::size_t size, unsigned seed) {
  static const char* kWords[] = {"return ", "const ", "int ", "value", "(",      ")",
                                 ";\n",     "if ",    "for ", "std::", "string", "{\n",
                                 "}\n",     "  ",     "0x",   "data"};
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[random() % 16];
    if (random() % 7 == 0) out += std::to_string(random() % 100000);
  }
  out.resize(size);
  return out;
}

std::string machine_code_bytes(std::size_t size, unsigned seed) {
  CodeWriter writer(seed);
  std::string out;
  out.reserve(size + 1024);
  while (out.size() < size) writer.write_function(out);
  out.resize(size);
  return out;
}

std::string table_bytes(std::size_t size, unsigned seed) {
  static const char kScripts[][5] = {"latn", "arab", "cyrl", "grek", "hani", "hebr",
                                     "deva", "thai", "kana", "hira", "hang", "ethi",
                                     "armn", "geor", "khmr", "mong"};
  std::mt19937 random(seed);
  std::geometric_distribution<unsigned> small(0.3);
  std::string out;
  out.reserve(size + 16);
  std::uint32_t key = 0;
  while (out.size() < size) {
    key += 1 + small(random);
    const auto value = static_cast<std::uint16_t>(small(random) * 3 + random() % 4);
    const auto flags = static_cast<std::uint16_t>(1u << (random() % 4));
    char record[4 + 2 + 2 + 4 + 4];
    std::memcpy(record, &key, 4);
    std::memcpy(record + 4, &value, 2);
    std::memcpy(record + 6, &flags, 2);
    std::memcpy(record + 8, kScripts[small(random) % 16], 4);
    std::memcpy(record + 12, kScripts[random() % 16], 4);
    out.append(record, sizeof record);
  }
  out.resize(size);
  return out;
}

std::string font_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& byte : out) byte = static_cast<char>(random() % 40);
  return out;
}

std::string json_lines(std::size_t lines, unsigned seed) {
  static const char* kWords[] = {"settings", "account", "sync",  "open",    "close",  "profile",
                                 "message",  "error",   "retry", "welcome", "search", "share"};
  std::mt19937 random(seed);
  std::string out = "{\n";
  for (std::size_t i = 0; i < lines; ++i) {
    out += "  \"" + std::string(kWords[random() % 12]) + "_" + std::to_string(i) + "\": \"";
    for (unsigned w = 2 + random() % 8; w > 0; --w) out += std::string(kWords[random() % 12]) + " ";
    out += std::to_string(random() % 1000) + "\"";
    out += i + 1 < lines ? ",\n" : "\n";
  }
  return out + "}\n";
}

}  // namespace quaystep::bench
