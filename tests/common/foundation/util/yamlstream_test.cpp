/*
 * Compares the YAML stream readers with literal texts served from an in-memory device. Each case
 * builds a fresh Stream, passes its device to the reader and compares the returned bytes, line
 * ends included. Because the readers work on the device's current position, consecutive calls on
 * one Stream continue where the last one stopped, and the position after a call is part of what is
 * checked.
 */
#include "common/foundation/util/yamlstream.h"

#include <QtCore/QBuffer>

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace {

// An open buffer over the text; the buffer keeps its own copy.
class Stream
{
public:
    explicit Stream(const QByteArray& text)
        : m_data(text)
        , m_buffer(&m_data)
    {
        m_buffer.open(QIODevice::ReadOnly);
    }
    QBuffer* device() { return &m_buffer; }

private:
    // Must stay declared before m_buffer, which holds a pointer to it: it is then constructed
    // first and destroyed last.
    QByteArray m_data;
    QBuffer m_buffer;
};

} // namespace

TEST(ReadStreamedYamlDocumentTest, Cases)
{
    const std::pair<const char*, const char*> cases[] = {
        {"junk\n---\na: 1\n...\nb: 2\n", "---\na: 1\n...\n"},
        {"a: 1\nb: 2\n", ""},
        {"", ""},
        {"...\n---\na: 1\n...\n", ""},                    // "..." before any "---" ends the read
        {"---\na: 1\n", "---\na: 1\n"},                    // no end line: up to the end
        {"--- !tag\nx\n... # end\ny\n", "--- !tag\nx\n... # end\n"},
        {"---\n--- nested\n...\n", "---\n--- nested\n...\n"},
        {"---", "---"},                                    // last line without a line end
        {"x\r\n---\r\na\r\n...\r\n", "---\r\na\r\n...\r\n"},
    };
    for (const auto& [text, expected] : cases) {
        Stream stream(text);
        EXPECT_EQ(tesk::readStreamedYamlDocument(stream.device()), QByteArray(expected)) << text;
    }
}

TEST(ReadStreamedYamlDocumentTest, ConsecutiveDocuments)
{
    Stream stream("---\na\n...\n---\nb\n...\n");
    EXPECT_EQ(tesk::readStreamedYamlDocument(stream.device()), QByteArray("---\na\n...\n"));
    EXPECT_EQ(tesk::readStreamedYamlDocument(stream.device()), QByteArray("---\nb\n...\n"));
    // At the end of the data a further call gives an empty result.
    EXPECT_EQ(tesk::readStreamedYamlDocument(stream.device()), QByteArray());
}

TEST(ReadUntilDocumentTest, StepsOverLeadingDocuments)
{
    Stream stream("---\na\n...\n---\nb\n...\n---\nc\n...\n");
    EXPECT_EQ(tesk::readUntilDocument(stream.device(), 2), QByteArray("---\na\n...\n---\nb\n...\n"));
    EXPECT_EQ(tesk::readStreamedYamlDocument(stream.device()), QByteArray("---\nc\n...\n"));
}

TEST(ReadUntilDocumentTest, Cases)
{
    // The position shows how much was consumed: "---\na\n...\n" is 4 + 2 + 4 = 10 bytes, so
    // "rest\n" stays unread, and a leading "lead\n" makes it 15. A count of zero or less reads
    // nothing.
    struct Case
    {
        const char* text;
        int n;
        const char* expected;
        qint64 position;
    };
    const Case cases[] = {
        {"---\na\n...\n", 0, "", 0},
        {"---\na\n...\n", -3, "", 0},
        {"---\na\n...\nrest\n", 1, "---\na\n...\n", 10},
        {"---\na\n...\n", 5, "---\na\n...\n", 10},          // fewer documents: to the end
        {"lead\n---\na\n...\n", 1, "lead\n---\na\n...\n", 15}, // everything from the position
        {"", 1, "", 0},
    };
    for (const Case& c : cases) {
        Stream stream(c.text);
        EXPECT_EQ(tesk::readUntilDocument(stream.device(), c.n), QByteArray(c.expected)) << c.text << " " << c.n;
        EXPECT_EQ(stream.device()->pos(), c.position) << c.text << " " << c.n;
    }
}
