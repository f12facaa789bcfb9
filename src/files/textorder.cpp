#include "files/textorder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/ascii.h"
#include "common/largepages.h"
#include "common/sidebyside.h"
#include "common/text.h"

namespace files {

namespace {

// Sort weights: the class in the high bits, the character within it below.
constexpr std::uint32_t kClassBlank = 0x00000;
constexpr std::uint32_t kClassPunct = 0x10000;
constexpr std::uint32_t kClassDigit = 0x20000;
constexpr std::uint32_t kClassLetter = 0x30000;
// Letters beyond ASCII follow z: Latin-1 letters first, then the rest.
constexpr std::uint32_t kLatin1Letters = kClassLetter + 0x100;
constexpr std::uint32_t kOtherLetters = kClassLetter + 0x200;

constexpr std::uint32_t WeightOf(char32_t cp) {
  if (cp <= 32) return kClassBlank + cp;
  if (cp < 0x80) {
    if (cp >= '0' && cp <= '9') return kClassDigit + cp;
    if (cp >= 'A' && cp <= 'Z') return kClassLetter + (cp + ('a' - 'A'));
    if (cp >= 'a' && cp <= 'z') return kClassLetter + cp;
    return kClassPunct + cp;
  }
  if (cp <= 0xFF) {
    if (cp < 0xC0 || cp == 0xD7 || cp == 0xF7) return kClassPunct + cp;
    // U+00C0..U+00DE are the capitals of U+00E0..U+00FE.
    return kLatin1Letters + (cp <= 0xDE ? cp + 0x20 : cp);
  }
  return kOtherLetters + cp;
}

constexpr std::array<std::uint32_t, 128> kAsciiWeights = [] {
  std::array<std::uint32_t, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = WeightOf(c);
  return table;
}();

// The code point at text[pos] and its length, decoded as every text of the
// program is. Text here is UTF-8; a byte that starts no well-formed
// sequence counts as the Latin-1 character of its value, so that the order
// stays total, and an overlong form never passes for the ASCII character it
// spells.
char32_t CodePointAt(std::string_view text, std::size_t pos, std::size_t* length) {
  char32_t cp = 0;
  const std::size_t len = Utf8SequenceAt(text, pos, &cp);
  if (len == 0) {
    *length = 1;
    return static_cast<unsigned char>(text[pos]);
  }
  *length = len;
  return cp;
}

// The weight of the character at text[pos]; pos moves past it.
std::uint32_t WeightAt(std::string_view text, std::size_t& pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return kAsciiWeights[c];
  }
  std::size_t length = 0;
  const std::uint32_t weight = WeightOf(CodePointAt(text, pos, &length));
  pos += length;
  return weight;
}

// Sorting a million lines calls CompareText some twenty million times, each
// chasing two pointers into the texts. Most of those calls are decided by
// the first few characters, so every line carries keys of its first
// sixteen characters' ranks, eight to an integer, compared as integers:
//
//   byte 7 (most significant)  ...  byte 0
//   rank of char 0, rank of char 1, ..., rank of char 7
//
//   rank 0      the line has ended (shorter lines sort first)
//   1..0xFE     an ASCII character, ranked by its sort weight (letters of
//               both cases share a rank)
//   0xFF        a non-ASCII byte: from here on only CompareText can tell,
//               and the rest of the key is 0xFF too
//
// (the second integer holds characters 8 to 15 the same way). When the
// first differing key byte is no 0xFF the keys decide; otherwise
// CompareText does.
constexpr std::array<std::uint8_t, 128> kAsciiRanks = [] {
  // The distinct weights in ascending order; a character's rank is its
  // weight's place among them, counted from 1.
  std::array<std::uint32_t, 128> distinct{};
  std::size_t count = 0;
  for (std::uint32_t weight : kAsciiWeights) {
    std::size_t at = 0;
    while (at < count && distinct[at] < weight) ++at;
    if (at < count && distinct[at] == weight) continue;
    for (std::size_t k = count; k > at; --k) distinct[k] = distinct[k - 1];
    distinct[at] = weight;
    ++count;
  }
  std::array<std::uint8_t, 128> ranks{};
  for (std::size_t c = 0; c < 128; ++c) {
    std::size_t at = 0;
    while (distinct[at] != kAsciiWeights[c]) ++at;
    ranks[c] = static_cast<std::uint8_t>(1 + at);
  }
  return ranks;
}();
static_assert(kAsciiRanks['a'] == kAsciiRanks['A'] && kAsciiRanks['.'] < kAsciiRanks['0'] &&
              kAsciiRanks['9'] < kAsciiRanks['a'] && kAsciiRanks[0] >= 1 &&
              kAsciiRanks['z'] < 0xFF);
constexpr std::uint8_t kRankOpen = 0xFF;

struct KeyedLine {
  std::uint64_t key;   // characters 0..7
  std::uint64_t key2;  // characters 8..15
  std::string_view text;
};

// The ranks of eight characters of text from `from` on; `open` carries a
// non-ASCII byte met before into the next call.
std::uint64_t RanksOf(std::string_view text, std::size_t from, bool& open) {
  std::uint64_t key = 0;
  for (std::size_t i = from; i < from + 8; ++i) {
    std::uint8_t rank = 0;
    if (open) {
      rank = kRankOpen;
    } else if (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      open = c >= 0x80;
      rank = open ? kRankOpen : kAsciiRanks[c];
    }
    key = (key << 8) | rank;
  }
  return key;
}

KeyedLine Keyed(std::string_view text) {
  bool open = false;
  const std::uint64_t key = RanksOf(text, 0, open);
  const std::uint64_t key2 = RanksOf(text, 8, open);
  return {key, key2, text};
}

// The byte of the key where a and b first differ (a != b).
std::uint8_t DifferingRank(std::uint64_t key, std::uint64_t other) {
  const int shift = 56 - (std::countl_zero(key ^ other) & ~7);
  return static_cast<std::uint8_t>(key >> shift);
}

bool KeyedLess(const KeyedLine& a, const KeyedLine& b) {
  // The first word that differs holds the first differing character.
  const bool first = a.key != b.key;
  const std::uint64_t ka = first ? a.key : a.key2;
  const std::uint64_t kb = first ? b.key : b.key2;
  if (ka != kb && DifferingRank(ka, kb) != kRankOpen && DifferingRank(kb, ka) != kRankOpen) {
    return ka < kb;
  }
  return CompareText(a.text, b.text) < 0;
}

// Different keys never belong to equal lines: ASCII characters of
// different ranks differ, and no other character equals an ASCII one.
bool SameLine(const KeyedLine& a, const KeyedLine& b) {
  return a.key == b.key && a.key2 == b.key2 &&
         (a.text == b.text || CompareText(a.text, b.text) == 0);
}

// ---- duplicates by hashing --------------------------------------------------
//
// Equal lines must hash alike. Two lines are equal when their characters
// have the same weights, and then their first non-ASCII byte sits at the
// same place in both (no character beyond ASCII weighs as an ASCII one).
// So the hash takes the ASCII start eight bytes at a time with capitals
// made small, and the characters from the first non-ASCII byte on by their
// weights.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Eight ASCII bytes with A..Z turned into a..z: a byte plus (0x80 - 'A')
// sets its high bit from 'A' on, plus (0x7F - 'Z') from past 'Z' on; no
// byte below 0x80 carries into the next one.
std::uint64_t FoldAsciiBlock(std::uint64_t block) {
  const std::uint64_t fromA = (block + kOnes * (0x80 - 'A')) & kHighBits;
  const std::uint64_t pastZ = (block + kOnes * (0x7F - 'Z')) & kHighBits;
  return block | ((fromA & ~pastZ) >> 2);
}

std::uint64_t Mix(std::uint64_t hash, std::uint64_t value) {
  hash = (hash ^ value) * 0x9E3779B97F4A7C15ULL;
  return hash ^ (hash >> 31);
}

std::uint32_t HashOf(std::string_view text) {
  const std::size_t size = text.size();
  std::uint64_t hash = 0x243F6A8885A308D3ULL;
  std::size_t pos = 0;
  for (; pos + 8 <= size; pos += 8) {
    std::uint64_t block;
    std::memcpy(&block, text.data() + pos, sizeof block);
    if (block & kHighBits) break;
    hash = Mix(hash, FoldAsciiBlock(block));
  }
  std::uint64_t rest = 0;
  for (; pos < size; ++pos) {
    if (static_cast<unsigned char>(text[pos]) >= 0x80) break;
    rest = (rest << 8) | static_cast<unsigned char>(LowerAscii(text[pos]));
  }
  hash = Mix(hash, rest);
  const std::size_t asciiStart = pos;
  while (pos < size) hash = Mix(hash, WeightAt(text, pos));
  hash = Mix(hash, asciiStart);
  return static_cast<std::uint32_t>(hash >> 32);
}

constexpr std::size_t kMostExpected = std::size_t{1} << 20;

// The distinct lines of one stretch of the order, the first of equal lines
// kept: an open-addressing table of (hash, place in FLines) over the lines.
class DistinctLines {
 public:
  // expected only sizes the first table; it grows as lines come.
  explicit DistinctLines(std::size_t expected) {
    expected = std::min(expected, kMostExpected);
    std::size_t slots = std::size_t{1} << 12;
    while (slots < 2 * expected) slots *= 2;
    FSlots = ZeroSlots(slots);
    FLines.reserve(expected);
    AdviseLargePages(FLines.data(), FLines.capacity() * sizeof(KeyedLine));
  }

  // Lines wait kAhead calls before they are placed, while the slot they
  // will look at first is fetched: a table of a million lines is far bigger
  // than the cache, and waiting for each slot in turn took most of the time.
  void Add(std::string_view text) {
    Pending& next = FPending[FAdded % kAhead];
    if (FAdded >= kAhead) Place(next);
    next = {Keyed(text), HashOf(text)};
    __builtin_prefetch(&FSlots[next.hash & (FSlots.size() - 1)]);
    ++FAdded;
  }

  // Places the lines still waiting; the last call after the last Add.
  void Finish() {
    const std::size_t waiting = std::min(FAdded, kAhead);
    for (std::size_t k = FAdded - waiting; k < FAdded; ++k) Place(FPending[k % kAhead]);
    FAdded = 0;
  }

  std::vector<KeyedLine>& Lines() { return FLines; }
  // The table is done with once every line is in.
  void DropTable() { std::vector<std::uint64_t>().swap(FSlots); }

 private:
  struct Pending {
    KeyedLine line;
    std::uint32_t hash;
  };
  static constexpr std::size_t kAhead = 16;

  void Place(const Pending& pending) {
    const std::size_t mask = FSlots.size() - 1;
    std::size_t at = pending.hash & mask;
    for (; FSlots[at] != 0; at = (at + 1) & mask) {
      const std::uint64_t slot = FSlots[at];
      if (static_cast<std::uint32_t>(slot >> 32) == pending.hash &&
          SameLine(FLines[static_cast<std::uint32_t>(slot) - 1], pending.line)) {
        return;
      }
    }
    FLines.push_back(pending.line);
    FSlots[at] = std::uint64_t{pending.hash} << 32 | FLines.size();
    if (2 * FLines.size() > FSlots.size()) Grow();
  }

  static std::vector<std::uint64_t> ZeroSlots(std::size_t count) {
    std::vector<std::uint64_t> slots;
    slots.reserve(count);
    AdviseLargePages(slots.data(), count * sizeof(std::uint64_t));
    slots.resize(count, 0);
    return slots;
  }

  void Grow() {
    std::vector<std::uint64_t> slots = ZeroSlots(2 * FSlots.size());
    const std::size_t mask = slots.size() - 1;
    for (std::uint64_t slot : FSlots) {
      if (slot == 0) continue;
      std::size_t at = (slot >> 32) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = slot;
    }
    FSlots.swap(slots);
  }

  // hash << 32 | (place in FLines + 1); 0 is a free slot. A list of four
  // thousand million distinct lines would not fit in memory anyway.
  std::vector<std::uint64_t> FSlots;
  std::vector<KeyedLine> FLines;
  std::array<Pending, kAhead> FPending{};
  std::size_t FAdded = 0;
};

// ---- splitting the work in two ----------------------------------------------
//
// The weights of a line's first two characters (each plus one, 0 where the
// line has no such character), as one number: CompareText order never puts
// a line with a larger lead before one with a smaller, and equal lines share
// it. So all lines whose lead is below a bound sort before all others, and
// each side can be freed of duplicates and sorted on its own.
std::uint64_t LeadOf(std::string_view text) {
  std::uint64_t lead = 0;
  std::size_t pos = 0;
  for (int k = 0; k < 2; ++k) {
    const std::uint64_t weight = pos < text.size() ? std::uint64_t{WeightAt(text, pos)} + 1 : 0;
    lead = lead << 32 | weight;
  }
  return lead;
}

// Lists this long are done in two halves at once; shorter ones take less
// time than starting a thread.
constexpr std::size_t kSplitFromLines = std::size_t{1} << 16;
// Lines looked at to find a bound that halves the list.
constexpr std::size_t kSampleLines = 1024;

std::uint64_t MedianLead(const std::vector<std::string_view>& sample) {
  std::vector<std::uint64_t> leads;
  leads.reserve(sample.size());
  for (std::string_view line : sample) leads.push_back(LeadOf(line));
  const auto middle = leads.begin() + static_cast<std::ptrdiff_t>(leads.size() / 2);
  std::nth_element(leads.begin(), middle, leads.end());
  return *middle;
}

// The distinct lines whose lead is in [low, high), sorted. forEach(visit)
// calls visit for every line in order.
template <typename ForEach>
std::vector<KeyedLine> SortedDistinct(const ForEach& forEach, std::uint64_t low, std::uint64_t high,
                                      bool whole, std::size_t expected) {
  DistinctLines distinct(expected);
  forEach([&](std::string_view line) {
    if (!whole) {
      const std::uint64_t lead = LeadOf(line);
      if (lead < low || lead >= high) return;
    }
    distinct.Add(line);
  });
  distinct.Finish();
  distinct.DropTable();
  std::vector<KeyedLine>& lines = distinct.Lines();
  // No two lines left are equal, so any sort gives the one order there is.
  std::sort(lines.begin(), lines.end(), KeyedLess);
  return std::move(lines);
}

// The lines joined with CR LF and trimmed, built in one buffer.
std::string JoinTrimmed(const std::vector<KeyedLine>& first, const std::vector<KeyedLine>& second) {
  std::size_t size = 0;
  for (const auto* part : {&first, &second}) {
    for (const KeyedLine& line : *part) size += line.text.size() + kLineBreak.size();
  }
  std::string text;
  text.reserve(size);
  AdviseLargePages(text.data(), text.capacity());
  for (const auto* part : {&first, &second}) {
    for (const KeyedLine& line : *part) {
      text.append(line.text);
      text.append(kLineBreak);
    }
  }
  const std::string_view trimmed = Trim(text);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

template <typename ForEach>
std::string SortedUniqueText(const ForEach& forEach, std::size_t lines,
                             const std::vector<std::string_view>& sample) {
  constexpr std::uint64_t kNoBound = ~std::uint64_t{0};
  if (lines < kSplitFromLines || sample.empty() || std::thread::hardware_concurrency() < 2) {
    return JoinTrimmed(SortedDistinct(forEach, 0, kNoBound, true, lines), {});
  }
  const std::uint64_t bound = MedianLead(sample);
  std::vector<KeyedLine> lower;
  std::vector<KeyedLine> upper;
  RunSideBySide([&] { upper = SortedDistinct(forEach, bound, kNoBound, false, lines / 2); },
                [&] { lower = SortedDistinct(forEach, 0, bound, false, lines / 2); });
  return JoinTrimmed(lower, upper);
}

// How far a sample looks for a line and into it: enough for the length
// of a line of a list, and the lead is in the first characters anyway.
constexpr std::size_t kSampleReach = 4096;

// The first line of text that begins after pos (pos 0: the first line),
// cut at kSampleReach; false when none begins near enough.
bool SampleLineFrom(std::string_view text, std::size_t pos, std::string_view* line) {
  if (pos > 0) {
    const std::size_t breakAt = text.substr(pos, kSampleReach).find_first_of("\r\n");
    if (breakAt == std::string_view::npos) return false;
    pos += breakAt;
    if (text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  const std::string_view rest = text.substr(pos, kSampleReach);
  *line = rest.substr(0, rest.find_first_of("\r\n"));
  return true;
}

}  // namespace

int CompareText(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca == cb && ca < 0x80) {
      ++i, ++j;
      continue;
    }
    const std::uint32_t wa = WeightAt(a, i);
    const std::uint32_t wb = WeightAt(b, j);
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  const bool aLeft = i < a.size();
  const bool bLeft = j < b.size();
  return static_cast<int>(aLeft) - static_cast<int>(bLeft);
}

std::string SortedUniqueLinesText(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += text.size();
  std::vector<std::string_view> sample;
  if (bytes > 0) {
    for (const std::string& text : texts) {
      const std::size_t count = 1 + kSampleLines * text.size() / bytes;
      std::string_view line;
      for (std::size_t k = 0; k < count && !text.empty(); ++k) {
        if (SampleLineFrom(text, text.size() * k / count, &line)) sample.push_back(line);
      }
    }
  }
  // The lines are not counted ahead; the sample's mean length gives their
  // number closely enough to choose the way and size the tables.
  std::size_t sampled = 0;
  for (std::string_view line : sample) sampled += line.size() + 1;
  const std::size_t lines = sample.empty() ? 0 : bytes / (sampled / sample.size());
  const auto forEach = [&texts](auto&& visit) {
    for (const std::string& text : texts) ForEachLine(text, visit);
  };
  return SortedUniqueText(forEach, lines, sample);
}

std::string SortedUniqueEntriesText(const std::vector<std::vector<std::string_view>>& parts) {
  std::size_t lines = 0;
  for (const auto& part : parts) lines += part.size();
  std::vector<std::string_view> sample;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    const std::size_t count = 1 + kSampleLines * part.size() / lines;
    for (std::size_t k = 0; k < count; ++k) sample.push_back(part[part.size() * k / count]);
  }
  const auto forEach = [&parts](auto&& visit) {
    for (const auto& part : parts) {
      for (std::string_view entry : part) visit(entry);
    }
  };
  return SortedUniqueText(forEach, lines, sample);
}

}  // namespace files
