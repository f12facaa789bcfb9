// Text of the window's boxes as the file library sees it: std::string in
// UTF-8, lines counted by the library's rules.
#pragma once

#include <QFile>
#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <string>

inline std::string ToStd(const QString& text) { return text.toStdString(); }
inline QString FromStd(const std::string& text) { return QString::fromStdString(text); }

// File names are the system's bytes, not necessarily UTF-8.
inline std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }
inline QString FromPath(const std::string& path) {
  return QFile::decodeName(QByteArray::fromStdString(path));
}

// The line count of a box: 0 when empty, and a break at the very end of the
// text adds no line. Each paragraph of the box is one line of its text, so
// this equals the count of the text's lines without copying the text.
inline int BoxLineCount(const QPlainTextEdit* box) {
  const QTextDocument* document = box->document();
  int count = document->blockCount();
  if (document->lastBlock().length() <= 1) --count;  // an empty last paragraph
  return count;
}
