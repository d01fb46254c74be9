/*
 * Turns a text into script source in one pass over its UTF-16 units, so a backslash written for an
 * escape is never escaped again.
 */
#include "workflow/scriptliteral.h"

namespace tesk::workflow {

QString scriptStringLiteral(const QString& text)
{
    QString literal;
    // Exact when nothing needs escaping; escapes make it grow.
    literal.reserve(text.size() + 2);
    literal.append(QLatin1Char('\''));
    for (const QChar c : text) {
        switch (c.unicode()) {
        // Left single, a backslash ending the text would escape the closing quote.
        case '\\':
            literal.append(QLatin1String("\\\\"));
            break;
        case '\'':
            literal.append(QLatin1String("\\'"));
            break;
        case '\n':
            literal.append(QLatin1String("\\n"));
            break;
        case '\r':
            literal.append(QLatin1String("\\r"));
            break;
        // Line terminators too: the engine rejects them raw inside a literal.
        case 0x2028:
            literal.append(QLatin1String("\\u2028"));
            break;
        case 0x2029:
            literal.append(QLatin1String("\\u2029"));
            break;
        // A double quote needs no escape between single quotes.
        default:
            literal.append(c);
        }
    }
    literal.append(QLatin1Char('\''));
    return literal;
}

} // namespace tesk::workflow
