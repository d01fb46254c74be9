#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <yaml-cpp/yaml.h>

#include <memory>

class QBuffer;

namespace tesk::update {

// A signed update descriptor: a YAML stream whose data document (from its
// "---" line through its closing "..." line, bytes as stored) is signed
// with the key of the signer certificate, followed by a document whose
// "signature" holds the SHA-256 signature in hexadecimal; further
// documents are ignored. Lines before the data document may hold only
// comments, blank lines and directives. An object that exists has passed
// the checks (or was built with the signature check skipped): every
// failure leaves the constructor as tesk::Exception with code 0.
//
// Copies share the parsed tree and the bytes. An object is built and
// parsed on one thread; copies handed to other threads are only read.
class DescriptorParser
{
public:
    // Reads the file and checks it; with skipSignatureCheck the signature
    // document is neither read nor verified. Throws "Parsing descriptor
    // error: <path> (<error text>)" when the file cannot be opened (logged
    // at DEBUG, id 5120, when it does not exist, else at INFO, id 851),
    // "Descriptor content is invalid<path>" when it is empty, and what the
    // checks below throw.
    DescriptorParser(const QString& path, bool skipSignatureCheck);
    // Checks the bytes; the signature is always verified. Throws:
    // "Descriptor is invalid. data=<content>" when the stream holds no
    // document; "Descriptor is invalid. data=<content>, reason='<reason>'"
    // for a YAML error anywhere in the stream (the reader's message without
    // its position), a signature entry that is missing or not text, or
    // more than comments before the data document; "Descriptor signature
    // invalid: <content>" when the signature does not verify; "Error
    // opening cert key" when the signer certificate cannot be read. The
    // content is shown as Latin-1.
    explicit DescriptorParser(const QByteArray& content);
    virtual ~DescriptorParser();
    DescriptorParser(const DescriptorParser&) = default;
    DescriptorParser& operator=(const DescriptorParser&) = default;

    // Reads the subclass's fields from the data document; empty here. The
    // owner calls it once after construction; it throws tesk::Exception.
    virtual void parse();

    // The PEM file of the signer certificate for every descriptor read
    // afterwards, process-wide; empty: the certificate supplied with the
    // build (SIGNER_CERTIFICATE_RESOURCE). Any thread.
    static void setSignerCertificatePath(const QString& path);
    static QString signerCertificatePath();

protected:
    // Splits the content into documents, takes the data document from the
    // signed bytes and verifies the signature unless it is skipped.
    void initializeAndValidate();
    // The whole signer certificate file. Throws "Error opening cert key"
    // (logged at ERROR, id 852) when it cannot be read.
    static QByteArray getPackageSignerCertificate();
    // Returns when the raw signature verifies over the signed bytes of the
    // content with the public key of the PEM certificate; throws
    // "Descriptor signature invalid: <content>" otherwise.
    void validateFileSignature(QByteArray signature, QByteArray certificate) const;
    // A new buffer over the content, open for reading.
    std::unique_ptr<QBuffer> getDataBuffer() const;

    // The data document; the subclasses read their fields from it.
    YAML::Node root;
    // The descriptor exactly as read or given.
    QByteArray content;
    bool skipSignatureCheck = false;

private:
    // From the data document's "---" line through its "..." line (or to the
    // end when it has none); empty when there is no "---" line.
    QByteArray signedRegion() const;
};

} // namespace tesk::update
