// Cutting texts by UTF-16 units, as the Mac's strings count them, without
// ever splitting a surrogate pair.
#pragma once

#include <QString>

// Where the character that ends at before starts: a surrogate pair is one.
int previousCharacterStart(const QString& s, int before);
// The first units of s, at most max, one fewer when the last would be half a pair.
QString leftUnits(const QString& s, int max);
