#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>
#include <optional>

typedef struct _xmlDoc xmlDoc;
typedef struct _xmlNode xmlNode;
typedef struct evp_pkey_st EVP_PKEY;

// The XML pieces of the SAML flow on libxml2 and xmlsec: safe parsing,
// enveloped signatures and decryption. Every function may run on any thread
// at once, each on its own document; none writes to stderr or the network.
namespace tesk::auth::xml {

inline constexpr char ProtocolNs[] = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr char AssertionNs[] = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr char SignatureNs[] = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr char EncryptionNs[] = "http://www.w3.org/2001/04/xmlenc#";

struct DocumentFree
{
    void operator()(xmlDoc* document) const;
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

// Parses without network access, DTD loading or entity substitution, and
// refuses a document that carries any document type declaration or any
// xml:id attribute. Null with the reason in error.
Document parse(const QByteArray& text, QString* error);

// Makes every "ID" attribute an XML ID, which signature references name;
// false when two elements share a value.
bool registerIds(xmlDoc* document);

xmlNode* rootElement(xmlDoc* document);
// The first element child of that namespace and name; null when none.
xmlNode* child(const xmlNode* parent, const char* ns, const char* name);
// True when the element has that namespace and name.
bool is(const xmlNode* element, const char* ns, const char* name);
// Elements of that namespace and name in the element's subtree, itself included.
int countElements(const xmlNode* element, const char* ns, const char* name);
// Null when the element lacks the attribute (no namespace).
std::optional<QString> attribute(const xmlNode* element, const char* name);
QString text(const xmlNode* element);
// Without an XML declaration.
QByteArray serialize(xmlNode* element);

// True when signature, a ds:Signature in element, verifies with key by
// RSA-SHA256, -SHA384 or -SHA512 and its one reference, digested with
// SHA-256 or stronger, names element by its ID: the signature covers that
// element and not another one elsewhere in the document.
bool verifyEnveloped(xmlNode* signature, xmlNode* element, EVP_PKEY* key);

// The plain text of an xenc:EncryptedData of the encrypted assertion whose
// key is wrapped for the RSA key; null when it does not decrypt, or when
// anything in the encrypted assertion uses another key transport than
// RSA-OAEP or another content encryption than AES-GCM (AES-CBC too when
// allowed).
std::optional<QByteArray> decrypt(xmlNode* encryptedAssertion, xmlNode* encryptedData, EVP_PKEY* key,
                                  bool allowAesCbc);

// Signs element (whose ID is registered) with RSA-SHA256 and exclusive
// canonicalisation, the enveloped signature placed right after `after`.
bool signEnveloped(xmlNode* element, xmlNode* after, EVP_PKEY* key);

} // namespace tesk::auth::xml
