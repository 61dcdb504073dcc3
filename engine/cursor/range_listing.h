#pragma once
// The records an index range lists (TRangeListing), gathered as the range's
// leaves are walked and put in the order a walk of the cursor's current
// index meets them, without reading a record wherever the keys tell that
// order:
//
//   order      when                                       how
//   Slots      the cursor walks the physical records      record numbers sorted
//   Visit      the range walked the current index, once   as the leaves gave them
//   RecordID   the current index is keyed on the          the RecordID suffix of
//              RecordID alone, ascending, and the walked  each walked key (a
//              index is not unique                        non-unique key ends in it)
//
// Any other current index orders by keys built from the records themselves;
// the listing then only gathers.
//
// A record is listed once: ranges may overlap (an IN list naming a value
// twice). Numbers past the table's physical end are dropped; a slot freed
// meanwhile is left to the walk, which reads each record and passes over
// free ones.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlek {

class TRangeListing {
 public:
  enum class TOrder { Slots, Visit, RecordID };

  // suffix_offset: where the walked index's keys hold the RecordID (the key
  // fields' bytes), 0 when they hold none.
  explicit TRangeListing(uint32_t suffix_offset);

  void Add(const uint8_t* key, uint32_t record);
  size_t Size() const { return records_.size(); }
  bool HasRecordIDs() const { return suffix_offset_ != 0; }

  // Moves the listed records into records, in order, each once, none past
  // physical. RecordID order needs HasRecordIDs.
  void Finish(TOrder order, uint32_t physical, std::vector<uint32_t>& records);

 private:
  uint32_t suffix_offset_;
  std::vector<uint32_t> records_;
  // Per record, its RecordID's key bytes as a number (they order as the
  // keys of the RecordID do); kept only when the keys hold it.
  std::vector<uint32_t> record_ids_;
};

}  // namespace vorlek
