#pragma once
// The full-text parameters of a cursor's table: the stop words and the space
// and include character sets the word splitter of the full-text index uses.
// Stored per table in a chain of raw pages of the index file whose first page
// is the data page of slot 31 (the layout is in cursor_text_params.cpp);
// loaded once per open cursor on first use, written back at close when
// changed.
//
// The cursor holds one, chosen when it is made (local_or_remote.h): this
// class is a local cursor's; a remote cursor's is a TCursorRemoteTextParams
// below, which asks the server for them and never writes them. The cursor
// hands it the parts it reads (TParts) and hands it to its full-text index
// (TCursorTextIndex::Params), through which its public full-text parameter
// operations reach it.
#include <cstdint>

#include "engine/lib/locale_string_list.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

class TCursorErrors;
class TCursorLocks;
class TCursorOpenState;
class TCursorRemote;
class TCursorServices;

// A 32-byte set image (space or include characters, in the page chain and in
// a remote reply): bit (b mod 8) of byte b div 8, least significant bit
// first, for byte value b.
TCharSet ReadCharSetImage(const uint8_t* image);

class TCursorTextParams {
 public:
  struct TParts {
    // Raises with the cursor's names.
    const TCursorErrors& errors;
    // The cursor as the index file asks it for read-ahead and change checks
    // while the chain's pages are read and written.
    TCursorServices& services;
    const TCursorOpenState& open_state;
    // The read and write brackets around the chain, and the flush after it.
    TCursorLocks& locks;
  };
  explicit TCursorTextParams(const TParts& parts);
  TCursorTextParams(const TCursorTextParams&) = delete;
  TCursorTextParams& operator=(const TCursorTextParams&) = delete;
  virtual ~TCursorTextParams() = default;

  // Reads the parameters unless they are loaded (ReadStored).
  void Load();
  // Each loads first.
  const TLocaleStringList& StopWords();
  const TCharSet& SpaceChars();
  const TCharSet& IncludeChars();
  // Replaces the list and the sets and marks them changed.
  void Set(const TLocaleStringList& stop_words, const TCharSet& space_chars, const TCharSet& include_chars);
  // The engine's defaults, marked changed. They are made only when first
  // read or written: a table created and dropped unread (a statement's
  // answer) never needs its list of stop words.
  void SetDefaults();
  // Held in memory (as Load holds them) before the index file that stores
  // them is cut back; defaults still to be made need nothing read.
  void Hold() {
    if (!defaults_pending_) Load();
    held_over_cut_ = true;
  }
  // Held over a cut of the index file and not written since: their writing
  // finishes that cut, and must be as durable as it was.
  bool HeldOverCut() const { return held_over_cut_; }
  // Writes changed parameters into the page chain (started when missing).
  virtual void Save();
  bool Changed() const { return changed_; }
  // What is held is written at close (the table's index file was emptied,
  // or a repair rebuilt the parameters).
  void MarkChanged() { changed_ = true; }
  // The stop words are kept in the order of the table's collation.
  void SetLocaleID(uint32_t locale_id) { stop_words_.SetLocaleID(locale_id); }
  // At close: nothing loaded, nothing changed.
  void Forget();

 protected:
  // The stored parameters into the list and the sets: from the page chain
  // inside a read bracket (the engine's defaults when the table has none).
  virtual void ReadStored();

  TLocaleStringList stop_words_;
  TCharSet space_chars_;
  TCharSet include_chars_;

 private:
  void ReadFromPages();
  void WriteToPages();
  // Pages of the chain: the head of the index file's free-page chain (which
  // moves on to that page's next link) or a new page; and a whole chain
  // given back, each page becoming the head.
  int32_t TakeFreeIndexPage();
  void FreeIndexPageChain(int32_t first_page);

  const TParts parts_;
  bool changed_ = false;
  bool loaded_ = false;
  bool held_over_cut_ = false;
  // SetDefaults' parameters, not made yet.
  bool defaults_pending_ = false;
};

// The full-text parameters of a remote cursor: the server reads them
// (REQUEST_TEXTINDEXPARAMS) and keeps them; the client never writes them.
class TCursorRemoteTextParams final : public TCursorTextParams {
 public:
  // remote: the channel the request goes through.
  TCursorRemoteTextParams(const TParts& parts, TCursorRemote& remote) : TCursorTextParams(parts), remote_(remote) {}

  void Save() override {}

 private:
  void ReadStored() override;

  TCursorRemote& remote_;
};

}  // namespace vorlek
