/*
 * Checks the CybOX file object that Cybox2_1Converter writes for one scan request. The converter
 * writes through an XML writer it does not own, so objectOf() opens an enclosing element, lets it
 * write and closes that element again. The result is compared as a whole text or read back by
 * element and attribute. The namespaces are only handed out by the converter, for whoever writes
 * the package element.
 */
#include "core/export/cybox2_1converter.h"

#include "exportxmltestsupport.h"

#include <gtest/gtest.h>

namespace cybox2_1converter_test {

namespace {

using exporttest::BufferWriter;

QString objectOf(const tesk::core::ScanRequest& request)
{
    // Declared before the converter, which keeps a pointer to the writer and must not outlive it.
    BufferWriter out;
    const tesk::core::Cybox2_1Converter cybox(&out.writer);
    // Inside an enclosing element, as the indicator's observable holds it.
    out.writer.writeStartElement(QStringLiteral("indicator:Observable"));
    cybox.fromScanRequest(request);
    out.writer.writeEndElement();
    return out.text();
}

TEST(Cybox2_1Converter, AFileObjectCarriesTheThreeHashesInOrderAndLeavesTheWriterAtItsDepth)
{
    // The text starts with a line break because the writer's formatting puts one before the first
    // element. The last line proves the depth: had the converter left an element open,
    // writeEndElement() in objectOf() would have closed that one, and the Observable's end tag
    // would be missing.
    const QString expected = QStringLiteral(R"(
<indicator:Observable>
 <cybox:Object id="vantrel:cyboxObject-dataid-abc123">
  <cybox:Properties xsi:type="FileObj:FileObjectType">
   <FileObj:Hashes>
    <cyboxCommon:Hash>
     <cyboxCommon:Type xsi:type="cyboxVocabs:HashNameVocab-1.0">MD5</cyboxCommon:Type>
     <cyboxCommon:Simple_Hash_Value>d41d8cd98f00b204e9800998ecf8427e</cyboxCommon:Simple_Hash_Value>
    </cyboxCommon:Hash>
    <cyboxCommon:Hash>
     <cyboxCommon:Type xsi:type="cyboxVocabs:HashNameVocab-1.0">SHA1</cyboxCommon:Type>
     <cyboxCommon:Simple_Hash_Value>da39a3ee5e6b4b0d3255bfef95601890afd80709</cyboxCommon:Simple_Hash_Value>
    </cyboxCommon:Hash>
    <cyboxCommon:Hash>
     <cyboxCommon:Type xsi:type="cyboxVocabs:HashNameVocab-1.0">SHA256</cyboxCommon:Type>
     <cyboxCommon:Simple_Hash_Value>e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855</cyboxCommon:Simple_Hash_Value>
    </cyboxCommon:Hash>
   </FileObj:Hashes>
  </cybox:Properties>
 </cybox:Object>
</indicator:Observable>)");
    EXPECT_EQ(objectOf(exporttest::sampleRequest(QStringLiteral("abc123"))), expected);
}

TEST(Cybox2_1Converter, EmptyHashTextsStillGiveThreeHashesWithEmptyValues)
{
    // The hash fields are left at their defaults. Readers can count on three entries in a fixed
    // order, whether or not a hash is known.
    tesk::core::ScanRequest request;
    request.dataId = QStringLiteral("d");
    const QByteArray document = objectOf(request).toUtf8();
    EXPECT_EQ(exporttest::elementTexts(document, QStringLiteral("cyboxCommon:Type")),
              (QStringList{"MD5", "SHA1", "SHA256"}));
    EXPECT_EQ(exporttest::elementTexts(document, QStringLiteral("cyboxCommon:Simple_Hash_Value")),
              (QStringList{"", "", ""}));
}

TEST(Cybox2_1Converter, ItDeclaresTheFourCyboxNamespaces)
{
    BufferWriter out;
    const tesk::core::Cybox2_1Converter cybox(&out.writer);
    EXPECT_EQ(cybox.getPackageAttributes(),
              (QMap<QString, QString>{
                  {"xmlns:cybox", "http://cybox.mitre.org/cybox-2"},
                  {"xmlns:cyboxCommon", "http://cybox.mitre.org/common-2"},
                  {"xmlns:FileObj", "http://cybox.mitre.org/objects#FileObject-2"},
                  {"xmlns:cyboxVocabs", "http://cybox.mitre.org/default_vocabularies-2"},
              }));
    // Asking for the attributes must not write anything, since the package element that will carry
    // them may not have been started yet.
    EXPECT_TRUE(out.buffer.data().isEmpty());
}

TEST(Cybox2_1Converter, HashTextsAndIdsXmlCannotCarryStillGiveAWellFormedObject)
{
    tesk::core::ScanRequest request;
    // XML 1.0 allows neither most control characters nor a lone surrogate nor U+FFFF, even when
    // escaped. Each one is replaced by a single U+FFFD, so the id ends with two of them. Quotes,
    // angle brackets and ampersands are escaped instead and read back unchanged.
    request.dataId = QStringLiteral("a\"<&>") + QChar(0x1) + QChar(0xD800);
    request.md5 = QStringLiteral("<x>&") + QChar(0xFFFF);
    request.sha1 = QString(QChar(0x1B));
    const QByteArray document = objectOf(request).toUtf8();
    EXPECT_EQ(exporttest::attributeValues(document, QStringLiteral("cybox:Object"), QStringLiteral("id")),
              QStringList{QStringLiteral("vantrel:cyboxObject-dataid-a\"<&>\uFFFD\uFFFD")});
    EXPECT_EQ(exporttest::elementTexts(document, QStringLiteral("cyboxCommon:Simple_Hash_Value")),
              (QStringList{QStringLiteral("<x>&\uFFFD"), QStringLiteral("\uFFFD"), QString()}));
}

} // namespace

} // namespace cybox2_1converter_test
