/*
 * Finds cut points in UTF-16 text from the two units beside the cut; an unpaired surrogate counts
 * as a character of its own.
 */
#include "text_units.h"

int previousCharacterStart(const QString& s, int before) {
    if (before >= 2 && s.at(before - 1).isLowSurrogate() && s.at(before - 2).isHighSurrogate()) return before - 2;
    return before - 1;
}

QString leftUnits(const QString& s, int max) {
    if (max <= 0) return {};
    if (s.size() <= max) return s;
    int keep = max;
    if (s.at(keep - 1).isHighSurrogate() && s.at(keep).isLowSurrogate()) --keep;
    return s.left(keep);
}
