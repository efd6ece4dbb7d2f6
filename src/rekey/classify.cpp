/*
 * Maps emptiness and the two decryption results to a fate, consulting the part only when both keys
 * fit.
 */
#include "rekey/classify.h"

namespace kvstore::rekey {

RowFate Classify(bool empty, bool under_old, bool under_new, Part part) {
  if (empty) return RowFate::kEmpty;
  if (under_old && under_new) return part == Part::kDone ? RowFate::kDone : RowFate::kRekey;
  if (under_old) return RowFate::kRekey;
  if (under_new) return RowFate::kDone;
  return RowFate::kNeither;
}

}  // namespace kvstore::rekey
