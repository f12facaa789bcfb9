// How the window words what it counts.
#pragma once

#include <QString>

// The count with its noun as one reads it: "1 line", "2 lines", "0 lines".
inline QString Counted(long long count, const char* one, const char* many) {
  return QStringLiteral("%1 %2").arg(count).arg(QString::fromLatin1(count == 1 ? one : many));
}
