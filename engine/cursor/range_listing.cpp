// TRangeListing: the records of an index range in the order of the cursor's
// current index.
#include "engine/cursor/range_listing.h"

#include <algorithm>
#include <functional>
#include <numeric>

namespace vorlek {

namespace {

// Room taken at once for a listing: a range of a few hundred records then
// fills it without growing its lists step by step.
constexpr size_t kFirstRoom = 256;

}  // namespace

TRangeListing::TRangeListing(uint32_t suffix_offset) : suffix_offset_(suffix_offset) {
  records_.reserve(kFirstRoom);
  if (suffix_offset_ != 0) record_ids_.reserve(kFirstRoom);
}

void TRangeListing::Add(const uint8_t* key, uint32_t record) {
  records_.push_back(record);
  if (suffix_offset_ == 0) return;
  // Big-endian with the top bit flipped: as a plain number it orders as the
  // RecordID's key does.
  const uint8_t* suffix = key + suffix_offset_;
  record_ids_.push_back(uint32_t{suffix[0]} << 24 | uint32_t{suffix[1]} << 16 | uint32_t{suffix[2]} << 8 |
                        uint32_t{suffix[3]});
}

void TRangeListing::Finish(TOrder order, uint32_t physical, std::vector<uint32_t>& records) {
  records.clear();
  switch (order) {
    case TOrder::Slots:
      records = std::move(records_);
      // A range over a column filled in the order of its slots lists them
      // sorted already.
      if (!std::is_sorted(records.begin(), records.end())) std::sort(records.begin(), records.end());
      records.erase(std::unique(records.begin(), records.end()), records.end());
      while (!records.empty() && records.back() > physical) records.pop_back();
      break;
    case TOrder::Visit:
      // One walk of one index meets each record once.
      records = std::move(records_);
      records.erase(std::remove_if(records.begin(), records.end(), [&](uint32_t n) { return n > physical; }),
                    records.end());
      break;
    case TOrder::RecordID: {
      // Records walked in the order of their RecordIDs (a range over a
      // column filled as the rows came) are listed in that order already;
      // strictly ascending IDs hold no record twice.
      if (std::adjacent_find(record_ids_.begin(), record_ids_.end(), std::greater_equal<uint32_t>()) ==
          record_ids_.end()) {
        records = std::move(records_);
        records.erase(std::remove_if(records.begin(), records.end(), [&](uint32_t n) { return n > physical; }),
                      records.end());
        break;
      }
      std::vector<uint32_t> order(records_.size());
      std::iota(order.begin(), order.end(), 0u);
      // Ties are one record met twice: the record number breaks them so
      // that its copies sit together.
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (record_ids_[a] != record_ids_[b]) return record_ids_[a] < record_ids_[b];
        return records_[a] < records_[b];
      });
      records.reserve(order.size());
      for (const uint32_t i : order) {
        const uint32_t n = records_[i];
        if (n > physical) continue;
        if (!records.empty() && records.back() == n) continue;
        records.push_back(n);
      }
      break;
    }
  }
  records_.clear();
  record_ids_.clear();
}

}  // namespace vorlek
