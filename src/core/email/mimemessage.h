#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace tesk::core {

// The mail objects SmtpClient sends. Plain values used by one thread. A
// message keeps the addresses and parts it is given without owning them:
// the caller keeps each alive until the message has been sent and frees it
// afterwards.

// One address with its display name.
class EmailAddress
{
public:
    EmailAddress(const QString& address, const QString& name = QString());
    virtual ~EmailAddress();

    QString address() const { return m_address; }
    QString name() const { return m_name; }

private:
    QString m_address;
    QString m_name;
};

// One body part: its content type and content; Base64 on the wire.
class MimePart
{
public:
    virtual ~MimePart();

    void setContentType(const QString& contentType) { m_contentType = contentType; }
    QString contentType() const { return m_contentType; }

    // The part's header lines (each ending in CRLF) beyond Content-Type and
    // the transfer encoding.
    virtual QByteArray extraHeaders() const;
    virtual QByteArray content() const = 0;

protected:
    explicit MimePart(const QString& contentType);

private:
    QString m_contentType;
};

// A text part, sent as UTF-8.
class MimeText : public MimePart
{
public:
    explicit MimeText(const QString& text = QString());

    void setText(const QString& text) { m_text = text; }
    QString text() const { return m_text; }
    QByteArray content() const override { return m_text.toUtf8(); }

protected:
    MimeText(const QString& text, const QString& contentType);

private:
    QString m_text;
};

// A text part of HTML.
class MimeHtml : public MimeText
{
public:
    explicit MimeHtml(const QString& html = QString());
};

// An attachment: the bytes as given under the file name.
class MimeAttachment : public MimePart
{
public:
    MimeAttachment(const QByteArray& content, const QString& fileName);

    QString fileName() const { return m_fileName; }
    QByteArray extraHeaders() const override;
    QByteArray content() const override { return m_content; }

private:
    QByteArray m_content;
    QString m_fileName;
};

class MimeMessage
{
public:
    enum RecipientType { To = 0, Cc = 1, Bcc = 2 };

    // A boundary made at random, or a fixed one: the parts are Base64 lines,
    // which can never hold either.
    explicit MimeMessage(bool createAutoBoundary = true);

    void setSender(EmailAddress* sender) { m_sender = sender; }
    void addRecipient(EmailAddress* recipient, RecipientType type = To);
    void setSubject(const QString& subject) { m_subject = subject; }
    // Appends the part after the earlier ones.
    void addPart(MimePart* part) { m_parts.append(part); }

    EmailAddress* sender() const { return m_sender; }
    // Every recipient of every type, in the order added.
    QList<EmailAddress*> recipients() const;
    QString subject() const { return m_subject; }
    const QList<MimePart*>& parts() const { return m_parts; }

    // The whole message with CRLF line ends, headers encoded for non-ASCII
    // text; empty, with the reason in error, when an address, a display
    // name, the subject or a file name holds a line break (which would let
    // the text add header fields).
    QByteArray toBytes(QString& error) const;

private:
    QString m_boundary;
    EmailAddress* m_sender = nullptr;
    QList<EmailAddress*> m_to;
    QList<EmailAddress*> m_cc;
    QList<EmailAddress*> m_bcc;
    QString m_subject;
    QList<MimePart*> m_parts;
};

} // namespace tesk::core
