/*
 * Turns parsed rich text into Qt's document model. FillTextDocument walks paragraphs and runs with
 * one cursor and asks ToTextCharFormat for the format of each run it inserts.
 */
#include "ui/qt/RtfTextDocument.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QTextCursor>
#include <QTextDocument>

namespace vlm {

QTextCharFormat ToTextCharFormat(const RtfCharFormat& format) {
    QTextCharFormat result;
    result.setFontWeight(format.bold ? QFont::Bold : QFont::Normal);
    result.setFontItalic(format.italic);
    result.setFontUnderline(format.underline);
    // Half points keep their fraction: 24 gives 12 points, 25 gives 12.5.
    result.setFontPointSize(format.halfPoints / 2.0);
    if (!format.fontName.empty()) result.setFontFamilies(QStringList{QString::fromStdString(format.fontName)});
    if (format.color) result.setForeground(QColor(format.color->red, format.color->green, format.color->blue));
    return result;
}

void FillTextDocument(const RtfDocument& rtf, QTextDocument& document) {
    document.clear();
    QTextCursor cursor(&document);
    bool firstParagraph = true;
    for (const RtfParagraph& paragraph : rtf.paragraphs) {
        // A cleared document already holds one empty block, which the first paragraph fills.
        // Inserting a block for it too would leave a blank line on top.
        if (!firstParagraph) cursor.insertBlock();
        firstParagraph = false;
        for (const RtfRun& run : paragraph.runs) {
            QString text = QString::fromStdString(run.text);
            // insertText would start a new paragraph at "\n"; inside a
            // paragraph it is a line break.
            text.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
            cursor.insertText(text, ToTextCharFormat(run.format));
        }
    }
}

}  // namespace vlm
