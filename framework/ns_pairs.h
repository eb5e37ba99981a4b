/*
 * Conversion of the caller's typed pairs into the bridge's NVPair sequences.
 */
#ifndef NS_PAIRS_H
#define NS_PAIRS_H

#include "MessagingBridge.hh"
#include "ns_client.h"

/*
 * Fills the first count elements of seq, whose length the caller has set to
 * count: each element gets a copy of the pair's name and an any chosen by the
 * pair's type. 64-bit integers travel as CORBA long double in the standard
 * 16-byte IEEE form; an unknown type leaves the any empty after an error line.
 * False (after an error line) when a pair has no name or a string pair no
 * text: such a sequence is never sent.
 */
bool insertProperties(com::vmk::solvane::qj::messagingbridge::NVPairSeq &seq,
                      const ns_nvpair *pairs, int count);

// The 16-byte IEEE binary128 image of a 64-bit integer (exact), as two halves.
struct ns_binary128 {
    uint64_t low;
    uint64_t high;
};
ns_binary128 ns_binary128_from_int64(int64_t value);

#endif
