/*
 * Turns a mail built from addresses and parts into the bytes that go over SMTP. The helpers in the
 * unnamed namespace encode header values and bodies, and MimeMessage::toBytes joins their output
 * as headers, parts and closing boundary. It checks the header texts for line breaks first,
 * because the helpers write an address just as it stands. The message holds plain pointers, so its
 * addresses and parts must still be alive when toBytes runs.
 */
#include "core/email/mimemessage.h"

#include <QtCore/QDateTime>
#include <QtCore/QUuid>

namespace tesk::core {

namespace {

constexpr int BASE64_LINE = 76;
// Bytes of UTF-8 per encoded word, so that a word stays within 75 characters.
constexpr int ENCODED_WORD_BYTES = 45;

bool holdsLineBreak(const QString& text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// Space to tilde counts as plain. Tabs, other control characters and DEL do not, so a text with
// one of them gets encoded; an empty text is plain.
bool isPlainAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return true;
}

// Encoded words of at most ENCODED_WORD_BYTES bytes each, never splitting a character.
QByteArray encodedWords(const QString& text)
{
    QByteArray words;
    QByteArray chunk;
    for (int i = 0; i < text.size(); ++i) {
        // A surrogate pair is taken as one piece, since half of it has no valid UTF-8 form; the
        // loop then skips the second half.
        const int length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray piece = text.mid(i, length).toUtf8();
        i += length - 1;
        // 45 bytes become 60 Base64 characters, and the wrapping adds 12, so a full word is 72
        // long. With 44 bytes held, a two-byte character would make 46: the word is closed at 44
        // and the character opens the next one on a folded line.
        if (chunk.size() + piece.size() > ENCODED_WORD_BYTES) {
            words += (words.isEmpty() ? "" : "\r\n ") + ("=?UTF-8?B?" + chunk.toBase64() + "?=");
            chunk.clear();
        }
        chunk += piece;
    }
    if (!chunk.isEmpty() || words.isEmpty())
        words += (words.isEmpty() ? "" : "\r\n ") + ("=?UTF-8?B?" + chunk.toBase64() + "?=");
    return words;
}

QByteArray unstructured(const QString& text)
{
    return isPlainAscii(text) ? text.toLatin1() : encodedWords(text);
}

// Callers test isPlainAscii first, as toLatin1 would lose characters outside Latin-1.
QByteArray quoted(const QString& text)
{
    QString escaped = text;
    // Backslashes go first; otherwise the ones put before quotes would be doubled.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return '"' + escaped.toLatin1() + '"';
}

QByteArray mailbox(const EmailAddress& address)
{
    const QByteArray angle = '<' + address.address().toUtf8() + '>';
    if (address.name().isEmpty())
        return angle;
    return (isPlainAscii(address.name()) ? quoted(address.name()) : encodedWords(address.name())) + ' ' + angle;
}

QByteArray base64Lines(const QByteArray& content)
{
    const QByteArray encoded = content.toBase64();
    QByteArray lines;
    // 100 bytes encode to 136 characters, sent as lines of 76 and 60. Empty content gives no line.
    for (int i = 0; i < encoded.size(); i += BASE64_LINE)
        lines += encoded.mid(i, BASE64_LINE) + "\r\n";
    return lines;
}

// A MIME parameter: quoted when plain ASCII, else in the extended UTF-8 form.
QByteArray parameter(const char* name, const QString& value)
{
    if (isPlainAscii(value))
        return QByteArray(name) + '=' + quoted(value);
    // The file name "ä.txt" becomes filename*=UTF-8''%C3%A4.txt, without quotes.
    return QByteArray(name) + "*=UTF-8''" + value.toUtf8().toPercentEncoding();
}

QByteArray addressList(const QList<EmailAddress*>& addresses)
{
    QByteArray list;
    for (const EmailAddress* address : addresses)
        list += (list.isEmpty() ? "" : ",\r\n ") + mailbox(*address);
    return list;
}

} // namespace

EmailAddress::EmailAddress(const QString& address, const QString& name)
    : m_address(address)
    , m_name(name)
{
}

EmailAddress::~EmailAddress() = default;

MimePart::MimePart(const QString& contentType)
    : m_contentType(contentType)
{
}

MimePart::~MimePart() = default;

QByteArray MimePart::extraHeaders() const
{
    return {};
}

MimeText::MimeText(const QString& text)
    : MimeText(text, QStringLiteral("text/plain"))
{
}

MimeText::MimeText(const QString& text, const QString& contentType)
    : MimePart(contentType)
    , m_text(text)
{
}

MimeHtml::MimeHtml(const QString& html)
    : MimeText(html, QStringLiteral("text/html"))
{
}

MimeAttachment::MimeAttachment(const QByteArray& content, const QString& fileName)
    : MimePart(QStringLiteral("application/octet-stream"))
    , m_content(content)
    , m_fileName(fileName)
{
}

QByteArray MimeAttachment::extraHeaders() const
{
    return "Content-Disposition: attachment; " + parameter("filename", m_fileName) + "\r\n";
}

MimeMessage::MimeMessage(bool createAutoBoundary)
    : m_boundary(createAutoBoundary ? QStringLiteral("=_") + QUuid::createUuid().toString(QUuid::Id128)
                                    : QStringLiteral("=_quillon_boundary"))
{
}

void MimeMessage::addRecipient(EmailAddress* recipient, RecipientType type)
{
    (type == Cc ? m_cc : type == Bcc ? m_bcc : m_to).append(recipient);
}

QList<EmailAddress*> MimeMessage::recipients() const
{
    // Grouped by type: all To addresses, then Cc, then Bcc, whatever the order of the addRecipient
    // calls.
    return m_to + m_cc + m_bcc;
}

QByteArray MimeMessage::toBytes(QString& error) const
{
    // Bcc addresses are checked too, although no header shows them, because SmtpClient::sendMail
    // puts them into the envelope.
    QList<const EmailAddress*> addresses(m_to.cbegin(), m_to.cend());
    addresses += QList<const EmailAddress*>(m_cc.cbegin(), m_cc.cend());
    addresses += QList<const EmailAddress*>(m_bcc.cbegin(), m_bcc.cend());
    if (m_sender)
        addresses.append(m_sender);
    bool broken = holdsLineBreak(m_subject);
    for (const EmailAddress* address : addresses)
        broken = broken || holdsLineBreak(address->address()) || holdsLineBreak(address->name());
    for (const MimePart* part : m_parts) {
        const auto* attachment = dynamic_cast<const MimeAttachment*>(part);
        broken = broken || holdsLineBreak(part->contentType()) || (attachment && holdsLineBreak(attachment->fileName()));
    }
    if (broken) {
        error = QStringLiteral("A header field of the mail holds a line break");
        return {};
    }

    QByteArray text;
    if (m_sender)
        text += "From: " + mailbox(*m_sender) + "\r\n";
    if (!m_to.isEmpty())
        text += "To: " + addressList(m_to) + "\r\n";
    if (!m_cc.isEmpty())
        text += "Cc: " + addressList(m_cc) + "\r\n";
    // Bcc gets no header, which keeps those recipients hidden from the others. The subject line is
    // written even for an empty subject, so a good result is never empty and sendMail can read
    // empty bytes as failure.
    text += "Subject: " + unstructured(m_subject) + "\r\n";
    text += "Date: " + QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    text += "MIME-Version: 1.0\r\n";
    const QByteArray boundary = m_boundary.toLatin1();
    text += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    for (const MimePart* part : m_parts) {
        text += "--" + boundary + "\r\n";
        const auto* textPart = dynamic_cast<const MimeText*>(part);
        QByteArray type = part->contentType().toUtf8();
        // An empty content type leaves the header out: the part then reads
        // as the reader's default, and the file name stays in the disposition.
        if (!type.isEmpty()) {
            if (textPart)
                type += "; charset=utf-8";
            if (const auto* attachment = dynamic_cast<const MimeAttachment*>(part))
                type += "; " + parameter("name", attachment->fileName());
            text += "Content-Type: " + type + "\r\n";
        }
        // extraHeaders ends its own lines, so the last CRLF here is the blank line that separates
        // the part's headers from its body.
        text += "Content-Transfer-Encoding: base64\r\n" + part->extraHeaders() + "\r\n";
        text += base64Lines(part->content());
    }
    text += "--" + boundary + "--\r\n";
    return text;
}

} // namespace tesk::core
