#pragma once
// Searching by key values (cursor_find.cpp): Find positions on a key of the
// current index, Locate finds the first record of the view whose fields hold
// given values (by a fitting index, or by a temporary filter), SetRange and
// ResetRange restrict the current index to a key range, SetToCursor
// positions on the record another cursor read. Made for one call on a
// cursor, as the maintenance passes are; a remote cursor sends each to the
// server.
//
// A search that finds nothing leaves the cursor where it stood: its position
// and its current record are put back.
//
// The parts of the cursor a search moves are handed to it when it is made
// (TCursorFindParts); the rest of its work goes through the cursor's public
// operations.
#include <cstdint>
#include <vector>

namespace vorlek {

class TCursorLocks;
class TCursorNavigator;
class TCursorOpenState;
class TCursorRemote;
class TDataCursor;
struct TIndexDesc;

// What a search reads and moves: the open state (whether the cursor is
// open), the locks (the read bracket of each search), the position in the
// view and the current record (put back when nothing is found), and the
// remote channel a remote cursor's search goes through.
struct TCursorFindParts {
  const TCursorOpenState& open_state;
  TCursorLocks& locks;
  TCursorNavigator& navigator;
  std::vector<uint8_t>& current_record;
  TCursorRemote& remote;
};

// What differs between a local and a remote cursor's search. The cursor
// makes the one that fits it for each call (TLocalOrRemote,
// local_or_remote.h): TCursorLocalFind below seeks in the table's indexes,
// TCursorRemoteFind (cursor_remote_find.h) sends the search to the server.
class TCursorFind {
 public:
  virtual ~TCursorFind() = default;
  TCursorFind(const TCursorFind&) = delete;
  TCursorFind& operator=(const TCursorFind&) = delete;

  // Positions on the key built from the record over field_count key fields
  // (0: all), a string's text cut to partial_length (0: whole) in the last;
  // with nearest, on the first key not less. True on a matching key; the
  // record read goes to result when given. VORLEK_INVALIDINDEXNAME
  // ("natural order") without a current index.
  virtual bool Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
                    uint8_t* result) = 0;
  // The first record of the view whose fields hold the record's values
  // (NULL for a NULL field); by a fitting index or by a temporary filter.
  // The cursor stays where it stood when nothing is found. At most 128
  // fields; 9985 for an unknown field number.
  bool Locate(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
              uint16_t partial_length, uint8_t* result);
  // The first index (primary, then secondary) whose leading key fields are
  // the fields; 255 when none.
  uint8_t FindIndexForFields(const std::vector<uint16_t>& field_numbers, bool case_insensitive,
                             bool check_descending);
  // Whether candidate's leading key fields are wanted's (all of them unless
  // ignore_field_count), with the same directions when check_descending,
  // and the same case rule when a string field is among them.
  static bool IndexMatches(const TDataCursor& cursor, const TIndexDesc& wanted, const TIndexDesc& candidate,
                           bool check_descending, bool ignore_field_count);
  // The key range of the current index between two records' keys, each over
  // field_count fields and a partial length; a null record is an open end.
  virtual void SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                        const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial) = 0;
  virtual void ResetRange() = 0;
  // Positions on another cursor's record (8710 when its key is not found).
  virtual void SetToCursor(const uint8_t* record) = 0;

 protected:
  TCursorFind(TDataCursor& cursor, const TCursorFindParts& parts) : cursor_(cursor), parts_(parts) {}

  // Locate, once the cursor is open and the field count is within bounds.
  virtual bool LocateValues(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
                            uint16_t partial_length, uint8_t* result) = 0;

  // VORLEK_OSEBADF unless the cursor is open on its table.
  void CheckOpenCursor() const;
  // body inside the read bracket of one search (cursor_filter_site.h).
  template <class Body>
  void WithinRead(Body&& body);
  TCursorNavigator& Navigator() const { return parts_.navigator; }
  std::vector<uint8_t>& MutableCurrentRecord() const { return parts_.current_record; }
  TCursorRemote& Remote() const { return parts_.remote; }

  TDataCursor& cursor_;

 private:
  const TCursorFindParts parts_;
};

// The search of a local cursor, in its table's indexes and filters.
class TCursorLocalFind final : public TCursorFind {
 public:
  TCursorLocalFind(TDataCursor& cursor, const TCursorFindParts& parts) : TCursorFind(cursor, parts) {}

  bool Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
            uint8_t* result) override;
  void SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial) override;
  void ResetRange() override;
  void SetToCursor(const uint8_t* record) override;

 private:
  bool LocateValues(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
                    uint16_t partial_length, uint8_t* result) override;
  // The length of the key over the first field_count key fields of the
  // current index, the last one's text cut to partial_length.
  uint32_t PartialKeyLength(uint16_t field_count, uint16_t partial_length) const;
};

}  // namespace vorlek
