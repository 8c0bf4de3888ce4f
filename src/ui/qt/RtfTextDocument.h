#pragma once

#include <QTextCharFormat>

#include "ui/rtf/RtfDocument.h"

class QTextDocument;

namespace vlm {

// The character format of one run: bold, italic, underline, its colour (none:
// the view's text colour), size and font.
QTextCharFormat ToTextCharFormat(const RtfCharFormat& format);

// Replaces the document's content with the rich text: one block per
// paragraph, each run in its own format, line breaks inside a paragraph kept.
void FillTextDocument(const RtfDocument& rtf, QTextDocument& document);

}  // namespace vlm
