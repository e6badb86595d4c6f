/*
 * Accepts an id only when it is 1 to MaxUidLength bytes long and every byte lies between 0x21 and
 * 0x7E.
 */
#include "uid.h"

bool isValidUid(const QByteArray &id)
{
    if (id.isEmpty() || id.size() > MaxUidLength)
        return false;
    for (const char c : id) {
        if (c < 0x21 || c > 0x7E)
            return false;
    }
    return true;
}
