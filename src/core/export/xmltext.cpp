/*
 * Replaces each UTF-16 unit that XML 1.0 cannot carry by U+FFFD, so the text keeps its length.
 */
#include "core/export/xmltext.h"

namespace tesk::core::exporttext {

namespace {

bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

QString xmlSafe(const QString& text)
{
    QString safe;
    safe.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A proper pair, such as D83D DE00, is copied whole and the index skips its second half; a
        // lone D83D is replaced.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            safe.append(c);
            safe.append(text.at(++i));
        } else if (c.isSurrogate() || !isXmlChar(c.unicode())) {
            safe.append(QChar::ReplacementCharacter);
        } else {
            safe.append(c);
        }
    }
    return safe;
}

} // namespace tesk::core::exporttext
