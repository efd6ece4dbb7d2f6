#pragma once

namespace kvstore::rekey {

// What a pass does with one stored value.
enum class RowFate {
  kEmpty,    // the empty text a clear stores: stays empty
  kRekey,    // under the old key: rewritten under the new one
  kDone,     // under the new key already: left alone
  kNeither,  // decrypts under neither key: left alone and reported
};

// Which side of the recorded progress a row lies on: in the part of the table that committed
// batches of this rekey have done, or in the part still under the old key.
enum class Part { kDone, kPending };

// The fate of a non-empty value that decrypts strictly under the old key (`under_old`) and the
// new key (`under_new`), found in `part`.
//
// Why a rerun after a kill at any moment finishes the work and never encrypts a value twice:
// each batch reads its rows FOR UPDATE and rewrites them, and moves the progress record past
// them, in one transaction, so after a kill every row is either in a committed batch (now under
// the new key, within the recorded part) or not (still under the old key, beyond it). A text
// that decrypts under only one key says by itself which it is under; that covers all but about
// one value in a few million. A text that decrypts under both cannot tell, and for it alone the
// record decides: in the done part it was rewritten, beyond it it was not. A row that contradicts
// the record (a value under the old key in the done part, written by an instance that was still
// running) is rekeyed too, since it decrypts under the old key only.
RowFate Classify(bool empty, bool under_old, bool under_new, Part part);

}  // namespace kvstore::rekey
