/*
 * Wraps libxml2 and xmlsec for SAML messages: parsing, look-ups by namespace, decryption, and
 * making and checking enveloped signatures. A message enters through parse, and registerIds must
 * run on it before verifyEnveloped or signEnveloped, because both depend on "#ID" references that
 * are resolved through the document's ID table. The look-ups return pointers into the tree, which
 * are valid only while its Document lives. Failures come back as null, false or an empty value,
 * with a text only from parse. The one-time library set-up in ready is the only state that
 * outlives a call.
 */
#include "samlxml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>

#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmlsec.h>

#include <openssl/evp.h>

#include <QtCore/QSet>

#include <algorithm>
#include <iterator>
#include <mutex>

namespace tesk::auth::xml {

namespace {

// Only a cast, because libxml2 handles UTF-8 as unsigned char. Nothing is copied, so the argument
// must outlive the use of the result.
const xmlChar* xmlText(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

// A null pointer gives an empty string, so results of libxml2 can be passed in without a test.
QString fromXml(const xmlChar* text)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(text));
}

// The module reports its own errors; the libraries' reports would go to stderr.
void quietXmlSec(const char*, int, const char*, const char*, const char*, int, const char*) {}

// Once per process: the module's library is never unloaded, so neither is xmlsec.
bool ready()
{
    static std::once_flag once;
    // Written only inside call_once, which also makes the value visible to threads that arrive
    // later. A failed set-up is remembered as well: later calls return false and do not try again.
    static bool initialised = false;
    std::call_once(once, [] {
        xmlInitParser();
        initialised = xmlSecInit() >= 0 && xmlSecCheckVersion() == 1 && xmlSecCryptoAppInit(nullptr) >= 0 &&
                      xmlSecCryptoInit() >= 0;
        // After the set-up, which puts the default callback in place.
        xmlSecErrorsSetCallback(quietXmlSec);
    });
    return initialised;
}

// One deleter with an overload per library type, so that XmlOwned picks the right release function
// from the pointer's type.
struct XmlSecFree
{
    void operator()(xmlSecDSigCtx* context) const { xmlSecDSigCtxDestroy(context); }
    void operator()(xmlSecEncCtx* context) const { xmlSecEncCtxDestroy(context); }
    void operator()(xmlSecKeysMngr* manager) const { xmlSecKeysMngrDestroy(manager); }
    void operator()(xmlSecKey* key) const { xmlSecKeyDestroy(key); }
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
template<typename T>
using XmlOwned = std::unique_ptr<T, XmlSecFree>;

// An xmlsec key holding its own reference to the OpenSSL key.
XmlOwned<xmlSecKey> xmlSecKeyOf(EVP_PKEY* key)
{
    // The extra reference is what the xmlsec key takes over, so destroying that key leaves the
    // caller's EVP_PKEY usable.
    if (!key || EVP_PKEY_up_ref(key) != 1)
        return nullptr;
    xmlSecKeyDataPtr data = xmlSecOpenSSLEvpKeyAdopt(key);
    // Nothing was adopted, so the extra reference is still held here and has to be given back.
    if (!data) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    XmlOwned<xmlSecKey> result(xmlSecKeyCreate());
    // The key owns the data only once xmlSecKeySetValue succeeds. Until then the data must be
    // destroyed by hand, which also drops the OpenSSL reference.
    if (!result || xmlSecKeySetValue(result.get(), data) < 0) {
        xmlSecKeyDataDestroy(data);
        return nullptr;
    }
    return result;
}

// Only what SAML signatures use: no XSLT, XPath or external data. Digests
// are reference transforms too.
bool allowSamlTransforms(xmlSecDSigCtx* context)
{
    for (const xmlSecTransformId id :
         {xmlSecTransformEnvelopedId, xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId,
          xmlSecTransformInclC14NId, xmlSecTransformInclC14NWithCommentsId, xmlSecTransformSha256Id,
          xmlSecTransformSha384Id, xmlSecTransformSha512Id}) {
        // xmlsec permits every transform it knows while this list is empty; the first entry turns
        // it into a list of the only ones allowed.
        if (xmlSecDSigCtxEnableReferenceTransform(context, id) < 0)
            return false;
    }
    // SHA-1 and weaker signature methods are not accepted, nor any key that
    // is not RSA.
    for (const xmlSecTransformId id :
         {xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId, xmlSecTransformInclC14NId,
          xmlSecTransformInclC14NWithCommentsId, xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id,
          xmlSecTransformRsaSha512Id}) {
        // This list governs the canonicalization method as well as the signature method, so the
        // C14N entries are needed here too, or every signature would be refused.
        if (xmlSecDSigCtxEnableSignatureTransform(context, id) < 0)
            return false;
    }
    // References such as "#_r1" resolve within the message, while files and network addresses do
    // not. KeyInfo may not point anywhere else for a key.
    context->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    context->keyInfoReadCtx.retrievalMethodCtx.enabledUris = xmlSecTransformUriTypeNone;
    return true;
}

// libxml2 makes every xml:id an ID of its own, which a signature
// reference could then name instead of the signed element's "ID".
bool carriesXmlId(const xmlNode* element)
{
    for (const xmlNode* node = element; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
            // Compares the namespace and not just the name, so a plain "id" attribute does not
            // count.
            if (attribute->ns && xmlStrEqual(attribute->ns->href, XML_XML_NAMESPACE)
                && xmlStrEqual(attribute->name, xmlText("id")))
                return true;
        }
        if (carriesXmlId(node->children))
            return true;
    }
    return false;
}

// The algorithm identifiers are matched as whole strings, so whatever is not listed is refused,
// such as RSA key transport with PKCS#1 v1.5 padding.
const char* const KeyTransports[] = {"http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p",
                                     "http://www.w3.org/2009/xmlenc11#rsa-oaep"};
const char* const GcmContent[] = {"http://www.w3.org/2009/xmlenc11#aes128-gcm",
                                  "http://www.w3.org/2009/xmlenc11#aes192-gcm",
                                  "http://www.w3.org/2009/xmlenc11#aes256-gcm"};
// Listed apart from GCM because CBC does not detect altered cipher text by itself;
// acceptedEncryption consults this list only when the caller allows it.
const char* const CbcContent[] = {"http://www.w3.org/2001/04/xmlenc#aes128-cbc",
                                  "http://www.w3.org/2001/04/xmlenc#aes192-cbc",
                                  "http://www.w3.org/2001/04/xmlenc#aes256-cbc"};

template<std::size_t N>
bool isListed(const std::optional<QString>& algorithm, const char* const (&list)[N])
{
    // An EncryptionMethod without an Algorithm attribute counts as not listed.
    return algorithm && std::any_of(std::begin(list), std::end(list), [&](const char* listed) {
               return *algorithm == QLatin1String(listed);
           });
}

// Every xenc:EncryptionMethod under element: RSA-OAEP for a wrapped key,
// AES-GCM (or AES-CBC when allowed) for the content.
bool acceptedEncryption(const xmlNode* element, bool allowAesCbc)
{
    for (const xmlNode* node = element ? element->children : nullptr; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (is(node, EncryptionNs, "EncryptionMethod")) {
            const std::optional<QString> algorithm = attribute(node, "Algorithm");
            // The parent decides which list applies: aes256-gcm is fine under EncryptedData but
            // refused under EncryptedKey. Under any other parent no method is accepted.
            const bool accepted = is(element, EncryptionNs, "EncryptedKey") ? isListed(algorithm, KeyTransports)
                                  : is(element, EncryptionNs, "EncryptedData")
                                      ? isListed(algorithm, GcmContent) || (allowAesCbc && isListed(algorithm, CbcContent))
                                      : false;
            if (!accepted)
                return false;
        }
        // Goes down the whole subtree, because an EncryptedKey may sit inside the KeyInfo of
        // EncryptedData as well as beside it.
        if (!acceptedEncryption(node, allowAesCbc))
            return false;
    }
    return true;
}

void collectIds(xmlNode* element, QSet<QString>& seen, bool& unique)
{
    // The shared flag ends the loops on all levels as soon as one value repeats, for example "_a1"
    // on both the Response and its assertion.
    for (xmlNode* node = element; node && unique; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        // The null namespace restricts the search to an unprefixed "ID", the same attribute that
        // verifyEnveloped and signEnveloped read.
        if (xmlAttr* id = xmlHasNsProp(node, xmlText("ID"), nullptr)) {
            xmlChar* value = xmlNodeListGetString(node->doc, id->children, 1);
            const QString text = fromXml(value);
            if (seen.contains(text)) {
                unique = false;
            } else {
                seen.insert(text);
                // An ID the document already knows is not added again, so running registerIds
                // twice on one document does no harm.
                if (!xmlGetID(node->doc, value))
                    xmlAddID(nullptr, node->doc, value, id);
            }
            xmlFree(value);
        }
        collectIds(node->children, seen, unique);
    }
}

} // namespace

void DocumentFree::operator()(xmlDoc* document) const
{
    // Frees the whole tree, and with it every node that the look-ups returned.
    xmlFreeDoc(document);
}

Document parse(const QByteArray& text, QString* error)
{
    if (!ready()) {
        *error = QStringLiteral("Could not initialise the XML security library");
        return nullptr;
    }
    const XmlOwned<xmlParserCtxt> context(xmlNewParserCtxt());
    if (!context) {
        *error = QStringLiteral("Could not create an XML parser");
        return nullptr;
    }
    // Parser messages are silenced because the caller gets the reason through error. Entity
    // substitution and loading of external DTDs are not requested, and network access is
    // forbidden.
    Document document(xmlCtxtReadMemory(context.get(), text.constData(), int(text.size()), nullptr, nullptr,
                                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document) {
        *error = QStringLiteral("The SAML message is not well-formed XML");
        return nullptr;
    }
    // Without a DTD a message can neither declare entities nor mark other attributes as IDs.
    // Together with the xml:id check below, this leaves registerIds as the source of IDs.
    if (document->intSubset || document->extSubset) {
        *error = QStringLiteral("The SAML message carries a document type declaration");
        return nullptr;
    }
    if (carriesXmlId(xmlDocGetRootElement(document.get()))) {
        *error = QStringLiteral("The SAML message carries an xml:id attribute");
        return nullptr;
    }
    return document;
}

// After a duplicate the IDs found before it stay registered, so a document for which this returns
// false should not go on to a signature check.
bool registerIds(xmlDoc* document)
{
    QSet<QString> seen;
    bool unique = true;
    collectIds(xmlDocGetRootElement(document), seen, unique);
    return unique;
}

xmlNode* rootElement(xmlDoc* document)
{
    return xmlDocGetRootElement(document);
}

// Compares the namespace address, not the prefix: "samlp:Response" and "p:Response" are equal if
// both prefixes stand for the same namespace. Null, text nodes and elements without a namespace
// give false.
bool is(const xmlNode* element, const char* ns, const char* name)
{
    return element && element->type == XML_ELEMENT_NODE && element->ns &&
           xmlStrEqual(element->ns->href, xmlText(ns)) && xmlStrEqual(element->name, xmlText(name));
}

// Looks at direct children only and returns the first match. A null parent gives null, so calls
// can be nested without tests in between.
xmlNode* child(const xmlNode* parent, const char* ns, const char* name)
{
    for (xmlNode* node = parent ? parent->children : nullptr; node; node = node->next) {
        if (is(node, ns, name))
            return node;
    }
    return nullptr;
}

int countElements(const xmlNode* element, const char* ns, const char* name)
{
    // The element itself counts too, so an Assertion with no other one inside gives 1. The element
    // must not be null.
    int count = is(element, ns, name) ? 1 : 0;
    for (const xmlNode* node = element->children; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE)
            count += countElements(node, ns, name);
    }
    return count;
}

std::optional<QString> attribute(const xmlNode* element, const char* name)
{
    // Finds unprefixed attributes only. An absent attribute gives nullopt, an empty one an empty
    // string, and callers rely on the difference.
    xmlChar* value = xmlGetNoNsProp(element, xmlText(name));
    if (!value)
        return std::nullopt;
    const QString result = fromXml(value);
    xmlFree(value);
    return result;
}

QString text(const xmlNode* element)
{
    // Joins the text of all descendants and skips comments, so "ad", a comment and "min" read as
    // "admin" and are not cut off at the comment.
    xmlChar* content = xmlNodeGetContent(element);
    const QString result = fromXml(content);
    xmlFree(content);
    return result;
}

QByteArray serialize(xmlNode* element)
{
    const XmlOwned<xmlBuffer> buffer(xmlBufferCreate());
    // The last two arguments ask for no indentation. Added white space would change signed content
    // and break the signature.
    if (!buffer || xmlNodeDump(buffer.get(), element->doc, element, 0, 0) < 0)
        return {};
    return QByteArray(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())), xmlBufferLength(buffer.get()));
}

bool verifyEnveloped(xmlNode* signature, xmlNode* element, EVP_PKEY* key)
{
    const std::optional<QString> id = attribute(element, "ID");
    const XmlOwned<xmlSecDSigCtx> context(ready() ? xmlSecDSigCtxCreate(nullptr) : nullptr);
    if (!id || id->isEmpty() || !context || !allowSamlTransforms(context.get()))
        return false;
    // The context takes over the key and destroys it, hence the release.
    context->signKey = xmlSecKeyOf(key).release();
    // A return value of zero or more only says that the signature could be processed; whether it
    // matched is in status.
    if (!context->signKey || xmlSecDSigCtxVerify(context.get(), signature) < 0 ||
        context->status != xmlSecDSigStatusSucceeded)
        return false;
    // A valid signature proves only that what it refers to is intact, so it must still be tied to
    // this element. Exactly one reference is accepted, and for the ID "_r1" its URI must be
    // "#_r1"; an empty URI, meaning the whole document, is refused.
    if (xmlSecPtrListGetSize(&context->signedInfoReferences) != 1)
        return false;
    const auto* reference =
        static_cast<xmlSecDSigReferenceCtx*>(xmlSecPtrListGetItem(&context->signedInfoReferences, 0));
    return reference && reference->uri && fromXml(reference->uri) == QLatin1Char('#') + *id;
}

std::optional<QByteArray> decrypt(xmlNode* encryptedAssertion, xmlNode* encryptedData, EVP_PKEY* key,
                                  bool allowAesCbc)
{
    // Checked before xmlsec touches the cipher text, so no private key operation runs for a
    // refused algorithm.
    if (!acceptedEncryption(encryptedAssertion, allowAesCbc))
        return std::nullopt;
    const XmlOwned<xmlSecKeysMngr> manager(ready() ? xmlSecKeysMngrCreate() : nullptr);
    if (!manager || xmlSecCryptoAppDefaultKeysMngrInit(manager.get()) < 0)
        return std::nullopt;
    XmlOwned<xmlSecKey> privateKey = xmlSecKeyOf(key);
    if (!privateKey || xmlSecCryptoAppDefaultKeysMngrAdoptKey(manager.get(), privateKey.get()) < 0)
        return std::nullopt;
    // The manager owns the key only after a successful adoption. Releasing it earlier would leak
    // it on failure, and not at all would free it twice.
    privateKey.release();

    const XmlOwned<xmlSecEncCtx> context(xmlSecEncCtxCreate(manager.get()));
    if (!context)
        return std::nullopt;
    // The cipher text and its key come from the message alone.
    context->transformCtx.enabledUris = xmlSecTransformUriTypeNone;
    // EncryptedData may point with a RetrievalMethod to an EncryptedKey elsewhere in the same
    // message, so same-document references stay enabled for keys.
    context->keyInfoReadCtx.retrievalMethodCtx.enabledUris = xmlSecTransformUriTypeSameDocument;
    xmlSecBuffer* plain = xmlSecEncCtxDecryptToBuffer(context.get(), encryptedData);
    if (!plain)
        return std::nullopt;
    // The buffer belongs to the context, which is destroyed on return, so the bytes are copied.
    return QByteArray(reinterpret_cast<const char*>(xmlSecBufferGetData(plain)), int(xmlSecBufferGetSize(plain)));
}

bool signEnveloped(xmlNode* element, xmlNode* after, EVP_PKEY* key)
{
    const std::optional<QString> id = attribute(element, "ID");
    // The template below names RSA-SHA256, so other key types are turned away before the tree is
    // changed.
    if (!id || !ready() || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    xmlNode* signature = xmlSecTmplSignatureCreateNsPref(element->doc, xmlSecTransformExclC14NId,
                                                         xmlSecTransformRsaSha256Id, nullptr, xmlText("ds"));
    if (!signature)
        return false;
    // Until it is linked into the tree, the signature has no owner and must be freed here.
    // Afterwards the document owns it, and a later failure leaves the unfinished signature in
    // place, so the caller must discard the document.
    if (!xmlAddNextSibling(after, signature)) {
        xmlFreeNode(signature);
        return false;
    }
    const QByteArray uri = '#' + id->toUtf8();
    xmlNode* reference = xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr,
                                                         xmlText(uri.constData()), nullptr);
    const XmlOwned<xmlSecDSigCtx> context(xmlSecDSigCtxCreate(nullptr));
    // The order matters: the enveloped transform first leaves out the signature itself, then
    // exclusive C14N turns the rest into the bytes to digest.
    if (!reference || !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId) ||
        !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformExclC14NId) || !context)
        return false;
    context->signKey = xmlSecKeyOf(key).release();
    // Signing fills the template's empty digest and signature values in the tree, so the element
    // has to be serialized after this call.
    return context->signKey && xmlSecDSigCtxSign(context.get(), signature) >= 0;
}

} // namespace tesk::auth::xml
