#include "formats/paradox/changed_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "storage/byte_coding.h"
#include "storage/errors.h"

namespace paradox::internal {

namespace {

constexpr std::size_t kMemoryBytes = 1 << 20;  // records held before they go to the file
constexpr std::size_t kReadAhead = 256 << 10;
constexpr std::size_t kSortBytes = 8 << 20;   // a run sorted in memory
constexpr std::size_t kMergeRead = 128 << 10;  // read ahead per run while merging, at most
constexpr std::size_t kMergeMemory = 8 << 20;  // and for all runs together, where that allows 16 KiB each
constexpr int kPageShift = 16;
constexpr std::size_t kBlobEntry = 12;  // u64 offset + 1, u32 length
constexpr std::size_t kBlobMemory = 1 << 20;

using storage::bytes::leN;
using storage::bytes::putLeN;

[[noreturn]] void scratchError(const std::filesystem::path& folder, const std::string& table, const std::string& what,
                               const std::string& reason) {
  throw storage::TableError(storage::TableError::Kind::IO,
                            "Cannot " + what + " the scratch file of table " + table + " in " + folder.string() + ": " + reason);
}

void writeAt(storage::OsFile& file, const std::uint8_t* data, std::size_t size, std::uint64_t offset,
             const std::filesystem::path& folder, const std::string& table) {
  try {
    file.writeAt(offset, data, size);
  } catch (const storage::OsError& e) {
    scratchError(folder, table, "write", e.reason());
  }
}

void readAt(const storage::OsFile& file, std::uint8_t* data, std::size_t size, std::uint64_t offset,
            const std::filesystem::path& folder, const std::string& table) {
  try {
    if (file.readAt(offset, data, size) == size) return;
  } catch (const storage::OsError& e) {
    scratchError(folder, table, "read", e.reason());
  }
  scratchError(folder, table, "read", "it is shorter than what was written to it");
}

}  // namespace

storage::OsFile openScratchFile(const std::filesystem::path& folder, const std::string& table) {
  try {
    return storage::OsFile::scratch(folder, table + ".tsr-");
  } catch (const storage::OsError& e) {
    scratchError(folder, table, "create", e.reason());
  }
}

// ---------------------------------------------------------------------------

std::uint64_t* ChangedRows::Page::words(int position) {
  const std::size_t first = static_cast<std::size_t>(position / 64) * kBits;
  if (first >= bits.size()) bits.resize(first + kBits, 0);
  return bits.data() + first;
}

std::uint64_t ChangedRows::Page::rank(int position) const {
  std::uint64_t n = 0;
  const std::size_t last = static_cast<std::size_t>(position / 64);
  for (std::size_t w = 0; w < last; ++w) n += std::popcount(bits[w * kBits + kInRun]);
  const std::uint64_t below = (std::uint64_t(1) << (position % 64)) - 1;
  return n + std::popcount(bits[last * kBits + kInRun] & below);
}

ChangedRows::~ChangedRows() = default;

void ChangedRows::reset(std::filesystem::path folder, std::string table, int recordSize, std::vector<int> blobFields) {
  folder_ = std::move(folder);
  table_ = std::move(table);
  recordSize_ = recordSize;
  blobFields_ = std::move(blobFields);
  slotSize_ = static_cast<std::size_t>(recordSize) + kBlobEntry * blobFields_.size();
  std::vector<Page>().swap(pages_);
  others_.clear();
  count_ = deleted_ = blobRows_ = 0;
  records_ = 0;
  std::vector<std::uint8_t>().swap(memory_);
  std::vector<std::uint8_t>().swap(cache_);
  std::vector<std::uint8_t>().swap(blobMemory_);
  spilled_ = cacheFirst_ = cacheCount_ = blobsWritten_ = 0;
  file_.close();
  blobFile_.close();
}

const ChangedRows::Page* ChangedRows::findPage(RowId number) const {
  if (pages_.empty()) return nullptr;  // as in a scan that writes in place
  // Rows are mostly asked for in order: the page of the last one first.
  if (lastFound_ < pages_.size() && pages_[lastFound_].number == number) return &pages_[lastFound_];
  auto it = std::lower_bound(pages_.begin(), pages_.end(), number, [](const Page& p, RowId n) { return p.number < n; });
  if (it == pages_.end() || it->number != number) return nullptr;
  lastFound_ = static_cast<std::size_t>(it - pages_.begin());
  return &*it;
}

ChangedRows::Page& ChangedRows::pageFor(RowId number) {
  if (pages_.empty() || pages_.back().number < number) return pages_.emplace_back(Page{number});
  if (pages_.back().number == number) return pages_.back();  // rows come in scan order
  auto it = std::lower_bound(pages_.begin(), pages_.end(), number, [](const Page& p, RowId n) { return p.number < n; });
  if (it != pages_.end() && it->number == number) return *it;
  return *pages_.insert(it, Page{number});
}

std::optional<std::uint64_t> ChangedRows::recordNumber(const Page& page, RowId id) const {
  const int position = static_cast<int>(id & 0xFFFF);
  if (page.bit(position, kInRun)) return page.firstRecord + page.rank(position);
  auto o = others_.find(id);
  if (o == others_.end()) return std::nullopt;
  return o->second;
}

ChangedRows::State ChangedRows::state(RowId id, bool* keyChanged) const {
  const Page* page = findPage(id >> kPageShift);
  const int position = static_cast<int>(id & 0xFFFF);
  if (keyChanged) *keyChanged = page && page->bit(position, kKeyChanged);
  if (!page || !page->bit(position, kPresent)) return State::Unchanged;
  return page->bit(position, kDeleted) ? State::Deleted : State::Changed;
}

bool ChangedRows::hasNewBlobs(RowId id) const {
  const Page* page = findPage(id >> kPageShift);
  return page && page->bit(static_cast<int>(id & 0xFFFF), kNewBlobs);
}

const PendingRow* ChangedRows::get(RowId id, PendingRow& buffer) const {
  const Page* page = findPage(id >> kPageShift);
  const int position = static_cast<int>(id & 0xFFFF);
  if (!page || !page->bit(position, kPresent) || page->bit(position, kDeleted)) return nullptr;
  readSlot(*recordNumber(*page, id));
  buffer.record.assign(slot_.begin(), slot_.begin() + recordSize_);
  buffer.keyChanged = page->bit(position, kKeyChanged);
  buffer.newBlobs.clear();
  if (!page->bit(position, kNewBlobs)) return &buffer;
  for (std::size_t k = 0; k < blobFields_.size(); ++k) {
    const std::uint8_t* entry = slot_.data() + recordSize_ + k * kBlobEntry;
    if (const std::uint64_t offset = leN(entry, 8))
      readBlob(offset - 1, static_cast<std::size_t>(leN(entry + 8, 4)), buffer.newBlobs[blobFields_[k]]);
  }
  return &buffer;
}

void ChangedRows::put(RowId id, const PendingRow* row) {
  Page& page = pageFor(id >> kPageShift);
  const int position = static_cast<int>(id & 0xFFFF);
  // Every bit of the row at once: a statement may put millions.
  std::uint64_t* w = page.words(position);
  const std::uint64_t mask = std::uint64_t(1) << (position % 64);
  const auto assign = [mask](std::uint64_t& word, bool on) { word = on ? word | mask : word & ~mask; };
  if (!(w[kPresent] & mask)) ++count_;
  w[kPresent] |= mask;
  const bool hadBlobs = w[kNewBlobs] & mask, hasBlobs = row && !row->newBlobs.empty();
  if (hadBlobs != hasBlobs) hasBlobs ? ++blobRows_ : --blobRows_;
  assign(w[kNewBlobs], hasBlobs);
  const bool wasDeleted = w[kDeleted] & mask;
  if (wasDeleted != !row) row ? --deleted_ : ++deleted_;
  assign(w[kDeleted], !row);
  assign(w[kKeyChanged], row && row->keyChanged);
  if (!row) return;
  encodeSlot(*row);
  if (auto number = recordNumber(page, id)) return overwrite(*number);
  // The page's run grows while its rows come in order, each after the last record written.
  const bool runStarts = page.runCount == 0;
  if ((runStarts || page.firstRecord + page.runCount == records_) && position > page.runLast) {
    if (runStarts) page.firstRecord = records_;
    page.runLast = position;
    ++page.runCount;
    w[kInRun] |= mask;
    append();
  } else {
    others_.emplace(id, append());
  }
}

void ChangedRows::encodeSlot(const PendingRow& row) {
  slot_.assign(slotSize_, 0);
  std::copy(row.record.begin(), row.record.end(), slot_.begin());
  for (std::size_t k = 0; k < blobFields_.size(); ++k) {
    auto blob = row.newBlobs.find(blobFields_[k]);
    if (blob == row.newBlobs.end()) continue;
    std::uint8_t* entry = slot_.data() + recordSize_ + k * kBlobEntry;
    putLeN(entry, appendBlob(blob->second) + 1, 8);
    putLeN(entry + 8, blob->second.size(), 4);
  }
}

std::uint64_t ChangedRows::appendBlob(const storage::Bytes& bytes) {
  const std::uint64_t offset = blobsWritten_ + blobMemory_.size();
  blobMemory_.insert(blobMemory_.end(), bytes.begin(), bytes.end());
  if (blobMemory_.size() >= kBlobMemory) {
    if (!blobFile_.isOpen()) blobFile_ = openScratchFile(folder_, table_);
    writeAt(blobFile_, blobMemory_.data(), blobMemory_.size(), blobsWritten_, folder_, table_);
    blobsWritten_ += blobMemory_.size();
    blobMemory_.clear();
  }
  return offset;
}

// A value is written whole, to the file or to memory.
void ChangedRows::readBlob(std::uint64_t offset, std::size_t length, storage::Bytes& out) const {
  out.resize(length);
  if (offset >= blobsWritten_) {
    const auto at = blobMemory_.begin() + static_cast<std::ptrdiff_t>(offset - blobsWritten_);
    std::copy(at, at + static_cast<std::ptrdiff_t>(length), out.begin());
  } else if (length > 0) {
    readAt(blobFile_, out.data(), length, offset, folder_, table_);
  }
}

void ChangedRows::forEach(const std::function<void(RowId, State, bool)>& f, RowId from, RowId to) const {
  auto page = std::lower_bound(pages_.begin(), pages_.end(), from >> kPageShift,
                               [](const Page& p, RowId n) { return p.number < n; });
  for (; page != pages_.end() && (page->number << kPageShift) < to; ++page) {
    for (std::size_t w = 0; w * kBits < page->bits.size(); ++w) {
      for (std::uint64_t present = page->bits[w * kBits + kPresent]; present; present &= present - 1) {
        const int position = static_cast<int>(w * 64) + std::countr_zero(present);
        const RowId id = page->number << kPageShift | position;
        if (id < from) continue;
        if (id >= to) return;
        f(id, page->bit(position, kDeleted) ? State::Deleted : State::Changed, page->bit(position, kKeyChanged));
      }
    }
  }
}

// As forEach, counting the rows of each page's run as it goes instead of
// finding each record on its own.
void ChangedRows::forEachRecord(const std::function<void(RowId, const std::uint8_t*)>& f, RowId from, RowId to) const {
  auto page = std::lower_bound(pages_.begin(), pages_.end(), from >> kPageShift,
                               [](const Page& p, RowId n) { return p.number < n; });
  for (; page != pages_.end() && (page->number << kPageShift) < to; ++page) {
    std::uint64_t inRun = 0;  // rows of the run before this one (every row of a run is present)
    for (std::size_t w = 0; w * kBits < page->bits.size(); ++w) {
      for (std::uint64_t present = page->bits[w * kBits + kPresent]; present; present &= present - 1) {
        const int position = static_cast<int>(w * 64) + std::countr_zero(present);
        const RowId id = page->number << kPageShift | position;
        const bool run = page->bit(position, kInRun);
        const std::uint64_t number = run ? page->firstRecord + inRun++ : 0;
        if (id >= to) return;
        if (id < from || page->bit(position, kDeleted)) continue;
        f(id, slotAt(run ? number : others_.at(id)));
      }
    }
  }
}

std::uint64_t ChangedRows::append() {
  // Room for all the records held before a spill at once: growing there by
  // doubling would copy them over and over.
  if (memory_.capacity() == 0) memory_.reserve(kMemoryBytes + slotSize_);
  memory_.insert(memory_.end(), slot_.begin(), slot_.end());
  if (memory_.size() >= kMemoryBytes) spill();
  return records_++;
}

void ChangedRows::overwrite(std::uint64_t number) {
  const std::size_t size = slotSize_;
  if (number >= spilled_) {
    std::copy(slot_.begin(), slot_.end(), memory_.begin() + static_cast<std::ptrdiff_t>((number - spilled_) * size));
    return;
  }
  writeAt(file_, slot_.data(), size, number * size, folder_, table_);
  if (number >= cacheFirst_ && number < cacheFirst_ + cacheCount_)
    std::copy(slot_.begin(), slot_.end(), cache_.begin() + static_cast<std::ptrdiff_t>((number - cacheFirst_) * size));
}

void ChangedRows::spill() {
  if (!file_.isOpen()) file_ = openScratchFile(folder_, table_);
  writeAt(file_, memory_.data(), memory_.size(), spilled_ * slotSize_, folder_, table_);
  spilled_ += memory_.size() / slotSize_;
  memory_.clear();
}

void ChangedRows::readSlot(std::uint64_t number) const {
  const std::uint8_t* at = slotAt(number);
  slot_.assign(at, at + slotSize_);
}

const std::uint8_t* ChangedRows::slotAt(std::uint64_t number) const {
  const std::size_t size = slotSize_;
  if (number >= spilled_) return memory_.data() + (number - spilled_) * size;
  if (number < cacheFirst_ || number >= cacheFirst_ + cacheCount_) {
    // Rows are read back mostly in the order they were written: a read
    // that goes on from the last one reads ahead.
    const bool onward = cacheCount_ == 0 || number == cacheFirst_ + cacheCount_;
    const std::uint64_t count =
        std::min<std::uint64_t>(onward ? std::max<std::size_t>(kReadAhead / size, 1) : 1, spilled_ - number);
    cacheCount_ = 0;
    cache_.resize(count * size);
    readAt(file_, cache_.data(), cache_.size(), number * size, folder_, table_);
    cacheFirst_ = number;
    cacheCount_ = count;
  }
  return cache_.data() + (number - cacheFirst_) * size;
}

// ---------------------------------------------------------------------------

SortedRecords::SortedRecords(std::filesystem::path folder, std::string table, int recordSize, Less less)
    : folder_(std::move(folder)),
      table_(std::move(table)),
      entrySize_(sizeof(RowId) + static_cast<std::size_t>(recordSize)),
      less_(std::move(less)) {}

SortedRecords::~SortedRecords() = default;

void SortedRecords::add(RowId id, const std::uint8_t* record) {
  const auto* idBytes = reinterpret_cast<const std::uint8_t*>(&id);
  memory_.insert(memory_.end(), idBytes, idBytes + sizeof id);
  memory_.insert(memory_.end(), record, record + entrySize_ - sizeof id);
  if (memory_.size() >= kSortBytes) writeRun();
}

void SortedRecords::sortMemory() {
  order_.resize(memory_.size() / entrySize_);
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i * entrySize_;
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
    return less_(memory_.data() + a + sizeof(RowId), memory_.data() + b + sizeof(RowId));
  });
}

void SortedRecords::writeRun() {
  if (memory_.empty()) return;
  sortMemory();
  if (!file_.isOpen()) file_ = openScratchFile(folder_, table_);
  std::vector<std::uint8_t> sorted;
  std::uint64_t at = written_ * entrySize_;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    sorted.insert(sorted.end(), memory_.begin() + order_[i], memory_.begin() + order_[i] + entrySize_);
    if (sorted.size() >= kMergeRead || i + 1 == order_.size()) {
      writeAt(file_, sorted.data(), sorted.size(), at, folder_, table_);
      at += sorted.size();
      sorted.clear();
    }
  }
  runs_.push_back({written_, order_.size(), {}, 0, 0});
  written_ += order_.size();
  memory_.clear();
  std::vector<std::size_t>().swap(order_);
}

bool SortedRecords::fill(Run& run) {
  if (run.at < run.held) return true;
  if (run.count == 0) return false;
  const std::size_t bytes = std::clamp<std::size_t>(kMergeMemory / runs_.size(), 16 << 10, kMergeRead);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(bytes / entrySize_, 1), run.count));
  run.buffer.resize(n * entrySize_);
  readAt(file_, run.buffer.data(), run.buffer.size(), run.offset * entrySize_, folder_, table_);
  run.offset += n;
  run.count -= n;
  run.at = 0;
  run.held = n;
  return true;
}

const std::uint8_t* SortedRecords::head(std::size_t run) const {
  if (run == runs_.size()) return memory_.data() + order_[memoryAt_];
  return runs_[run].buffer.data() + runs_[run].at * entrySize_;
}

void SortedRecords::startMerge() {
  merging_ = true;
  if (!runs_.empty()) {
    writeRun();
    std::vector<std::uint8_t>().swap(memory_);
  } else {
    sortMemory();
  }
  for (std::size_t r = 0; r < runs_.size(); ++r)
    if (fill(runs_[r])) heap_.push_back(r);
  if (runs_.empty() && !order_.empty()) heap_.push_back(0);
  std::make_heap(heap_.begin(), heap_.end(), [&](std::size_t a, std::size_t b) {
    return less_(head(b) + sizeof(RowId), head(a) + sizeof(RowId));
  });
}

const std::uint8_t* SortedRecords::peek() {
  if (!merging_) startMerge();
  return heap_.empty() ? nullptr : head(heap_.front()) + sizeof(RowId);
}

bool SortedRecords::next(RowId& id, const std::uint8_t*& record) {
  if (!merging_) startMerge();
  if (heap_.empty()) return false;
  auto greater = [&](std::size_t a, std::size_t b) { return less_(head(b) + sizeof(RowId), head(a) + sizeof(RowId)); };
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  const std::size_t r = heap_.back();
  // Copied: taking it may refill the run's buffer.
  current_.assign(head(r), head(r) + entrySize_);
  std::memcpy(&id, current_.data(), sizeof id);
  record = current_.data() + sizeof id;
  bool more;
  if (r == runs_.size()) {
    more = ++memoryAt_ < order_.size();
  } else {
    ++runs_[r].at;
    more = fill(runs_[r]);
  }
  if (more) std::push_heap(heap_.begin(), heap_.end(), greater);
  else heap_.pop_back();
  return true;
}

}  // namespace paradox::internal
