/*
 * Conversion of the caller's typed pairs into NVPair sequences for the bridge.
 *
 * CORBA long double is the 16-byte IEEE binary128 type. The ORB here holds
 * long double in the machine's 80-bit extended form and copies that image to
 * the wire, which any other ORB would misread; so 64-bit integers are encoded
 * to binary128 here and put into the any with a marshalling function of our
 * own that writes those 16 bytes, never passing through a long double.
 */
#include "ns_pairs.h"

#include "ns_log.h"

#include <omniORB4/cdrStream.h>

using com::vmk::solvane::qj::messagingbridge::NVPairSeq;

ns_binary128 ns_binary128_from_int64(int64_t value)
{
    ns_binary128 image = {0, 0};
    if (value == 0)
        return image;
    uint64_t sign = value < 0 ? 1 : 0;
    // Magnitude without overflow for the most negative value.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int top_bit = 63 - __builtin_clzll(magnitude);
    uint64_t exponent = static_cast<uint64_t>(top_bit) + 16383;
    // The 112-bit fraction holds the bits below the leading one, left-aligned.
    unsigned __int128 fraction = magnitude & ~(uint64_t(1) << top_bit);
    fraction <<= (112 - top_bit);
    image.low = static_cast<uint64_t>(fraction);
    image.high = (sign << 63) | (exponent << 48) |
                 (static_cast<uint64_t>(fraction >> 64) & 0x0000FFFFFFFFFFFFull);
    return image;
}

namespace {

// Writes a binary128 image as CDR long double: 8-aligned, in the stream's byte order.
void marshal_binary128(cdrStream &stream, void *data)
{
    const ns_binary128 *image = static_cast<const ns_binary128 *>(data);
    CORBA::ULongLong first = image->low, second = image->high;
    if (stream.marshal_byte_swap()) {
        first = image->high;
        second = image->low;
    }
    first >>= stream;
    second >>= stream;
}

void insert_long_double(CORBA::Any &any, int64_t value)
{
    ns_binary128 image = ns_binary128_from_int64(value);
    // Marshals at once into the any's own buffer; image need not outlive the call.
    any.PR_insert(CORBA::_tc_longdouble, marshal_binary128, &image);
}

} // namespace

bool insertProperties(NVPairSeq &seq, const ns_nvpair *pairs, int count)
{
    if (count > 0 && pairs == nullptr) {
        ns_log(NS_LOG_ERROR, "No name value pairs given for a count of %d", count);
        return false;
    }
    for (int i = 0; i < count; i++) {
        const ns_nvpair &pair = pairs[i];
        if (pair.name == nullptr) {
            ns_log(NS_LOG_ERROR, "Name value pair %d has no name", i);
            return false;
        }
        if (pair.type == NS_STRING && pair.value.string_value == nullptr) {
            ns_log(NS_LOG_ERROR, "Name value pair %s has no string value", pair.name);
            return false;
        }
        seq[i].name = CORBA::string_dup(pair.name);
        CORBA::Any &value = seq[i].value;
        switch (pair.type) {
        case NS_SHORT:
            value <<= static_cast<CORBA::Short>(pair.value.short_value);
            break;
        case NS_LONG:
            insert_long_double(value, pair.value.long_value);
            break;
        case NS_FLOAT:
            value <<= static_cast<CORBA::Float>(pair.value.float_value);
            break;
        case NS_DOUBLE:
            value <<= static_cast<CORBA::Double>(pair.value.double_value);
            break;
        case NS_STRING:
            value <<= static_cast<const char *>(pair.value.string_value);
            break;
        case NS_BOOLEAN:
            value <<= CORBA::Any::from_boolean(pair.value.boolean_value != 0);
            break;
        case NS_LONG_LONG:
            insert_long_double(value, pair.value.long_long_value);
            break;
        default:
            ns_log(NS_LOG_ERROR, "Unknown type for name value pair");
            break;
        }
    }
    return true;
}
