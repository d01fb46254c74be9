/*
 * Writes a request as one CybOX file object whose properties are three hashes. The constructor
 * fills the inherited map with the namespaces behind the prefixes that fromScanRequest uses;
 * whoever writes the enclosing package must put them on it first, or the elements have undeclared
 * prefixes.
 */
#include "core/export/cybox2_1converter.h"

#include "core/export/xmltext.h"

#include <QtCore/QXmlStreamWriter>

namespace tesk::core {

Cybox2_1Converter::Cybox2_1Converter(QXmlStreamWriter* writer)
    : CyboxConverter(writer)
{
    // The prefixes are plain text here and in the element names below, so a change to one has to
    // be made in both places.
    packageAttributes.insert(QStringLiteral("xmlns:cybox"), QStringLiteral("http://cybox.mitre.org/cybox-2"));
    packageAttributes.insert(QStringLiteral("xmlns:cyboxCommon"), QStringLiteral("http://cybox.mitre.org/common-2"));
    packageAttributes.insert(QStringLiteral("xmlns:FileObj"),
                             QStringLiteral("http://cybox.mitre.org/objects#FileObject-2"));
    packageAttributes.insert(QStringLiteral("xmlns:cyboxVocabs"),
                             QStringLiteral("http://cybox.mitre.org/default_vocabularies-2"));
}

void Cybox2_1Converter::fromScanRequest(const ScanRequest& request) const
{
    using exporttext::xmlSafe;
    static const QString XSI_TYPE = QStringLiteral("xsi:type");

    writer->writeStartElement(QStringLiteral("cybox:Object"));
    // Attributes must be written directly after their start element, before any child or text.
    writer->writeAttribute(QStringLiteral("id"), xmlSafe(QStringLiteral("vantrel:cyboxObject-dataid-") + request.dataId));
    writer->writeStartElement(QStringLiteral("cybox:Properties"));
    writer->writeAttribute(XSI_TYPE, QStringLiteral("FileObj:FileObjectType"));
    writer->writeStartElement(QStringLiteral("FileObj:Hashes"));
    // Points at the request's own strings, which outlive the loop, instead of copying them.
    const std::pair<const QString*, QString> hashes[] = {
        {&request.md5, QStringLiteral("MD5")},
        {&request.sha1, QStringLiteral("SHA1")},
        {&request.sha256, QStringLiteral("SHA256")},
    };
    for (const auto& [value, name] : hashes) {
        writer->writeStartElement(QStringLiteral("cyboxCommon:Hash"));
        writer->writeStartElement(QStringLiteral("cyboxCommon:Type"));
        writer->writeAttribute(XSI_TYPE, QStringLiteral("cyboxVocabs:HashNameVocab-1.0"));
        writer->writeCharacters(name);
        // Closes only the type; the value element after it closes itself, and the next end call
        // closes the hash.
        writer->writeEndElement();
        writer->writeTextElement(QStringLiteral("cyboxCommon:Simple_Hash_Value"), xmlSafe(*value));
        writer->writeEndElement();
    }
    writer->writeEndElement(); // FileObj:Hashes
    writer->writeEndElement(); // cybox:Properties
    writer->writeEndElement(); // cybox:Object
}

} // namespace tesk::core
