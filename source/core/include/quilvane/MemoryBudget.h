// The most memory one conversion may take: a setting (--max-memory), checked
// against what a height map's header says its decoding, the heights the
// conversion holds and the encoder will need, before any of it is
// allocated. A file whose picture costs more than the budget is refused at
// once with a message that names the need and the setting, rather than
// decoded for seconds and gigabytes first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quilvane {

// 1 GiB: a 16384 x 16384 height map of bytes or 16-bit words held whole
// with its library's buffers beside it; pictures streamed row by row (the
// plain PNG, TIFF in strips or tiles, bitmaps, baseline JPEG) need a few
// rows whatever their size and never come near it.
inline constexpr std::int64_t kDefaultMaxMemory = std::int64_t{1} << 30;

// A conversion's budget in bytes; 0 for none.
struct MemoryBudget {
    std::int64_t Bytes = kDefaultMaxMemory;

    bool Allows(std::int64_t need) const { return Bytes <= 0 || need <= Bytes; }
};

// The machine's memory in bytes; 0 where the system does not say.
std::int64_t PhysicalMemoryBytes();

// The budget of a program that offers no setting for it (the window): half
// the machine's memory, and never less than the default. A file that claims
// more is still refused before it is decoded.
MemoryBudget MachineMemoryBudget();

// Refuses `need` bytes past `budget`: "Height map needs 2.1 GiB to decode;
// the limit is 1 GiB: --max-memory" (`subject` "Height map", `action`
// "decode"; "Normal map" and "encode" for an encoder).
void CheckMemoryNeed(const MemoryBudget& budget, std::int64_t need, const char* subject = "Height map",
                     const char* action = "decode");

// "512 KiB", "1 GiB", "2.1 GiB": bytes in powers of 1024, with one decimal
// below 10 of a unit where it is not whole.
std::string MemorySizeText(std::int64_t bytes);

// Reads a size as --max-memory takes it: a number of bytes, or a number
// (a decimal fraction allowed) followed by K, M, G or T (powers of 1024;
// "KB", "KiB" and lower case read the same); "0", "none" and "unlimited"
// for no limit. Nothing for any other text.
std::optional<std::int64_t> ParseMemorySize(const std::string& text);

}  // namespace quilvane
