// Reads back the 2D blocks of a command stream, written from the engine's word format (not
// from the library's emitters): register writes, one operation with its operands, the end word.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qztest {

struct Block {
    std::vector<std::pair<uint32_t, uint32_t>> regs; // in order
    uint32_t opcode = 0;
    std::vector<uint32_t> operands;
    size_t words = 0;

    uint32_t reg(uint32_t r) const
    {
        for (const auto &[k, v] : regs)
            if (k == r)
                return v;
        throw std::runtime_error("register " + std::to_string(r) + " not written");
    }
    bool has(uint32_t r) const
    {
        for (const auto &kv : regs)
            if (kv.first == r)
                return true;
        return false;
    }
    std::vector<uint32_t> order() const
    {
        std::vector<uint32_t> out;
        for (const auto &kv : regs)
            out.push_back(kv.first);
        return out;
    }
    // Position and size words: x in the low 15 bits (16 for the fill's form), y above.
    static int lo(uint32_t w) { return static_cast<int>(w & 0xffff); }
    static int hi(uint32_t w) { return static_cast<int>(w >> 16); }
};

inline std::vector<Block> decodeBlocks(const uint32_t *words, size_t count)
{
    static const std::map<uint32_t, size_t> kOperands = {{0x1c, 12}, {0x54, 4}, {0x39, 9}};
    std::vector<Block> blocks;
    size_t i = 0;
    while (i < count) {
        Block b;
        const size_t start = i;
        while (i < count && (words[i] & 0xff000000u) == 0x40000000u) {
            if (i + 1 >= count)
                throw std::runtime_error("register write cut short");
            b.regs.emplace_back(words[i] & 0xffffffu, words[i + 1]);
            i += 2;
        }
        if (i >= count || (words[i] & 0xff000000u) != 0x82000000u)
            throw std::runtime_error("operation word expected at " + std::to_string(i));
        b.opcode = words[i] & 0xffffffu;
        const auto n = kOperands.find(b.opcode);
        if (n == kOperands.end())
            throw std::runtime_error("unknown opcode");
        ++i;
        if (i + n->second > count)
            throw std::runtime_error("operands cut short");
        b.operands.assign(words + i, words + i + n->second);
        i += n->second;
        if (i >= count || words[i] != 0x81000000u)
            throw std::runtime_error("end word expected at " + std::to_string(i));
        ++i;
        b.words = i - start;
        blocks.push_back(std::move(b));
    }
    return blocks;
}

} // namespace qztest
