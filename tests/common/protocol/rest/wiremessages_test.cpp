/*
 * Pins the wire contract of the protobuf schemas: exact bytes, imports, declared defaults, field
 * order and what a receiver accepts. Tests with literal messages use the generated classes and
 * their setters, while the table-driven ones look types and fields up by full name in the
 * generated descriptor pool. That lookup returns null for an unknown name, so a renamed field
 * shows up as a failed row instead of a compile error.
 */
#include "AgentMsg.pb.h"
#include "BackendMsg.pb.h"
#include "CoreMsg.pb.h"
#include "EngineMsg.pb.h"
#include "FrontendMsg.pb.h"

#include "support/qtprinters.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tesk::protocol;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace {

// The tests that walk whole schemas start from this list, so a schema missing here would escape
// the checks on deprecated fields and declared defaults.
const QList<QString> schemaFiles = {QStringLiteral("AgentMsg.proto"), QStringLiteral("BackendMsg.proto"),
                                    QStringLiteral("CoreMsg.proto"), QStringLiteral("EngineMsg.proto"),
                                    QStringLiteral("FrontendMsg.proto")};

// Returns null for an unknown file name. The two classes named below are enough for all five
// files: AgentMsg imports EngineMsg, which imports CoreMsg, which imports FrontendMsg, while
// BackendMsg is imported by none of them and has to be named itself.
const FileDescriptor* schemaFile(const QString& name)
{
    // Linking the generated code registers every schema with the pool.
    static const bool linked = AgentMsg::descriptor() && BackendMsg::descriptor();
    (void)linked;
    return DescriptorPool::generated_pool()->FindFileByName(name.toStdString());
}

// Nested types are found by their dotted path, such as tesk.protocol.AgentMsg.TaskResult. An
// unknown name gives null, which callers check before they use the result.
const Descriptor* messageType(const QString& fullName)
{
    return DescriptorPool::generated_pool()->FindMessageTypeByName(fullName.toStdString());
}

// Creates an empty message of a type known only by name, or null if there is no such type. The
// prototype belongs to the factory and must not be deleted; New() makes a separate object, which
// the returned pointer owns.
std::unique_ptr<google::protobuf::Message> newMessage(const QString& fullName)
{
    const Descriptor* type = messageType(fullName);
    if (!type)
        return nullptr;
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

// The partial form serializes without checking required fields, so a fixture mismatch is reported
// as differing bytes even when a required field is unset.
QByteArray encoded(const google::protobuf::Message& message)
{
    return QByteArray::fromStdString(message.SerializePartialAsString());
}

// The declared default as text: enums by value name, floats shortest.
QString declaredDefault(const FieldDescriptor* field)
{
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
        return QString::fromStdString(field->default_value_string());
    case FieldDescriptor::CPPTYPE_BOOL:
        return field->default_value_bool() ? QStringLiteral("true") : QStringLiteral("false");
    case FieldDescriptor::CPPTYPE_FLOAT:
        return QString::number(field->default_value_float());
    case FieldDescriptor::CPPTYPE_DOUBLE:
        return QString::number(field->default_value_double());
    case FieldDescriptor::CPPTYPE_INT32:
        return QString::number(field->default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64:
        return QString::number(field->default_value_int64());
    case FieldDescriptor::CPPTYPE_UINT32:
        return QString::number(field->default_value_uint32());
    case FieldDescriptor::CPPTYPE_UINT64:
        return QString::number(field->default_value_uint64());
    case FieldDescriptor::CPPTYPE_ENUM:
        return QString::fromStdString(field->default_value_enum()->name());
    // Message fields cannot declare a default in protobuf, so they fall through to the placeholder
    // text.
    case FieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
    return QStringLiteral("<message>");
}

// Adds the full names of fields with an explicit default, first from the type itself and then
// recursively from the types declared inside it. It does not follow fields into message types
// declared elsewhere, so it has to be started once for each schema's top-level message.
void collectDeclaredDefaults(const Descriptor* type, QSet<QString>& out)
{
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->has_default_value())
            out.insert(QString::fromStdString(field->full_name()));
    }
    for (int i = 0; i < type->nested_type_count(); ++i)
        collectDeclaredDefaults(type->nested_type(i), out);
}

} // namespace

TEST(WireMessagesTest, FrontEndHeadEncodesToFixedBytes)
{
    FrontendMsg message;
    FrontendMsg_Head* head = message.mutable_head();
    head->set_method(FrontendMsg_Head::HTTP_POST);
    head->set_url("/file");
    FrontendMsg_Head_Pair* header = head->add_headers();
    header->set_key("Host");
    header->set_value("x");
    head->set_source("127.0.0.1");
    FrontendMsg_Head_Pair* query = head->add_query_parameters();
    query->set_key("a");
    query->set_value("1");

    // Each field is a tag byte, (number << 3) | wire type, then its value. 0a is field 1,
    // length-delimited, and 27 is its length, 39: method takes 2 bytes, url 7, the header pair 11,
    // source 11 and the query pair 8. Within the header pair, 0a04 introduces the four bytes of
    // "Host" and 1201 the single byte of "x".
    const QByteArray fixture = QByteArray::fromHex("0a27"
                                                   "0801"
                                                   "12052f66696c65"
                                                   "1a090a04486f7374120178"
                                                   "22093132372e302e302e31"
                                                   "2a060a0161120131");
    EXPECT_EQ(encoded(message).toHex(), fixture.toHex());

    // Parsing the fixture, not the bytes just encoded, checks the decoder independently: a mistake
    // shared by both directions would survive a plain round trip.
    FrontendMsg parsed;
    ASSERT_TRUE(parsed.ParseFromArray(fixture.constData(), int(fixture.size())));
    EXPECT_EQ(parsed.head().method(), FrontendMsg_Head::HTTP_POST);
    EXPECT_EQ(parsed.head().headers(0).key(), "Host");
    EXPECT_EQ(parsed.head().query_parameters(0).value(), "1");
}

TEST(WireMessagesTest, BackendResponseEncodesToFixedBytes)
{
    BackendMsg message;
    BackendMsg_RestResponse* response = message.mutable_response();
    response->set_code(200);
    response->set_body("ok");
    BackendMsg_RestResponse_ResponseHeader* header = response->add_headers();
    header->set_key("Content-Type");
    header->set_value("text/plain");
    // The declared default of last is true, so false has to be sent explicitly. A proto2 field
    // that was set is written whatever its value, which gives the final 2000 in the fixture.
    response->set_last(false);

    // Field 2 with length 25, which is 37 = 3 + 4 + 28 + 2. The code 200 needs a two-byte varint:
    // c8 carries the low seven bits, 72, with the continuation bit set, and 01 adds 128.
    const QByteArray fixture = QByteArray::fromHex("1225"
                                                   "08c801"
                                                   "12026f6b"
                                                   "1a1a0a0c436f6e74656e742d54797065120a746578742f706c61696e"
                                                   "2000");
    EXPECT_EQ(encoded(message).toHex(), fixture.toHex());

    BackendMsg parsed;
    ASSERT_TRUE(parsed.ParseFromArray(fixture.constData(), int(fixture.size())));
    EXPECT_FALSE(parsed.response().last());
    EXPECT_EQ(parsed.response().headers(0).value(), "text/plain");
}

TEST(WireMessagesTest, SchemaFilesHaveTheirPackageAndImports)
{
    struct Row
    {
        QString file;
        QList<QString> imports;
    };
    const QList<Row> rows = {
        {QStringLiteral("FrontendMsg.proto"), {}},
        {QStringLiteral("BackendMsg.proto"), {}},
        {QStringLiteral("CoreMsg.proto"), {QStringLiteral("FrontendMsg.proto")}},
        {QStringLiteral("EngineMsg.proto"), {QStringLiteral("CoreMsg.proto")}},
        {QStringLiteral("AgentMsg.proto"), {QStringLiteral("EngineMsg.proto"), QStringLiteral("FrontendMsg.proto")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.toStdString());
        const FileDescriptor* file = schemaFile(row.file);
        // Fatal on purpose: the checks below dereference the pointer.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), "tesk.protocol");
        // Later tests depend on proto2 rules: required fields, declared defaults, and enum numbers
        // outside the schema being kept out of the field.
        EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
        // Import order counts, since the lists are compared element by element: AgentMsg.proto has
        // to name EngineMsg.proto before FrontendMsg.proto.
        QList<QString> imports;
        for (int i = 0; i < file->dependency_count(); ++i)
            imports.append(QString::fromStdString(file->dependency(i)->name()));
        EXPECT_EQ(imports, row.imports);
        // With exactly one top-level message per file, message_type(0) reaches everything the file
        // declares. The tests that walk the schemas rely on this.
        EXPECT_EQ(file->message_type_count(), 1);
        EXPECT_EQ(file->service_count(), 0);
        EXPECT_EQ(file->extension_count(), 0);
    }
}

TEST(WireMessagesTest, OnlyTheStatusFileListIsDeprecated)
{
    QList<QString> deprecated;
    // Serves as a stack for a walk over the message types: a type is popped, its fields are
    // examined and its nested types are pushed. The visiting order does not affect the result
    // while a single name is expected.
    std::vector<const Descriptor*> pending;
    for (const QString& name : schemaFiles)
        pending.push_back(schemaFile(name)->message_type(0));
    while (!pending.empty()) {
        const Descriptor* type = pending.back();
        pending.pop_back();
        for (int i = 0; i < type->field_count(); ++i) {
            if (type->field(i)->options().deprecated())
                deprecated.append(QString::fromStdString(type->field(i)->full_name()));
        }
        for (int i = 0; i < type->nested_type_count(); ++i)
            pending.push_back(type->nested_type(i));
    }
    // Comparing the whole list catches both directions: the expected field losing its mark, and
    // another field gaining one.
    EXPECT_EQ(deprecated, QList<QString>{QStringLiteral("tesk.protocol.AgentMsg.Status.file")});
}

// Every declared default, and nothing else declares one.
TEST(WireMessagesTest, DeclaredDefaults)
{
    struct Row
    {
        // Path below the tesk.protocol package, which the loop puts in front.
        const char* field;
        // The default in the text form of declaredDefault(): an enum by its value name, as in
        // HTTP_GET, and a number in decimal, as in -1.
        const char* value;
    };
    // A row is needed even where the declared value equals the one protobuf would supply anyway,
    // such as 0 for compress_duration or false for cancel, because the test is about the
    // declaration as well as the value.
    const std::vector<Row> rows = {
        {"FrontendMsg.Head.method", "HTTP_GET"},
        {"FrontendMsg.Head.body_follows", "false"},
        {"FrontendMsg.DataChunk.aborted", "false"},
        {"FrontendMsg.DataChunk.send_ack", "true"},
        {"FrontendMsg.cancel", "false"},
        {"BackendMsg.BodyRequest.size", "1"},
        {"BackendMsg.RestResponse.last", "true"},
        {"BackendMsg.RestResponse.keep", "false"},

        {"AgentMsg.TaskResult.EngineTask.schema", ""},
        {"AgentMsg.TaskResult.EngineTask.config", ""},
        {"AgentMsg.TaskResult.FileTypeResult.type_id", ""},
        {"AgentMsg.TaskResult.FileTypeResult.group_id", ""},
        {"AgentMsg.TaskResult.FileTypeResult.extensions", ""},
        {"AgentMsg.TaskResult.FileTypeResult.encrypted", "false"},
        {"AgentMsg.TaskResult.ExtractResult.ExtractedFile.is_dir", "false"},
        {"AgentMsg.TaskResult.ExtractResult.ExtractFails.timed_out", "false"},
        {"AgentMsg.TaskResult.ExtractResult.ExtractFails.password_missing", "false"},
        {"AgentMsg.TaskResult.ExtractResult.create_archive", "false"},
        {"AgentMsg.TaskResult.ExtractResult.error_info", ""},
        {"AgentMsg.TaskResult.VulnerabilityResult.result", ""},
        {"AgentMsg.TaskResult.VulnerabilityResult.duration", "0"},
        {"AgentMsg.TaskResult.VulnerabilityResult.scan_complete", "false"},
        {"AgentMsg.TaskResult.ExternalResult.output", ""},
        {"AgentMsg.TaskResult.ExternalResult.error", ""},
        {"AgentMsg.TaskResult.ExternalResult.duration", "1"},
        {"AgentMsg.TaskResult.compress_duration", "0"},

        {"CoreMsg.is_skip_hash", "false"},
        {"CoreMsg.data_id", ""},
        {"CoreMsg.Task.front_of_queue", "false"},
        {"CoreMsg.Task.is_skip_hash", "false"},
        {"CoreMsg.Task.OpenResourceFile.size", "0"},
        {"CoreMsg.Task.ScanFile.parameters", ""},
        {"CoreMsg.Task.ScanFile.timeout", "1"},
        {"CoreMsg.Task.ScanFile.file_name", ""},
        {"CoreMsg.Task.SandboxFile.file", ""},
        {"CoreMsg.Task.SandboxFile.id", ""},
        {"CoreMsg.Task.CloudFile.params", ""},
        {"CoreMsg.Task.CloudFile.file", ""},
        {"CoreMsg.Task.CloudFile.id", ""},
        {"CoreMsg.Task.SanitizeFile.SanitizeParameters.timeout", "1"},
        {"CoreMsg.Task.SanitizeFile.SanitizeParameters.preference_hash", ""},
        {"CoreMsg.Task.SanitizeFile.SanitizeParameters.preferences", ""},
        {"CoreMsg.Task.SanitizeFile.SanitizeParameters.workflow_id", "-1"},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive.format", "zip"},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive.timeout", "5"},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive.emptyArc", "false"},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive.file_id", ""},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive.suffix", ""},
        {"CoreMsg.Task.SanitizeArchive.CreateArchive.is_encryption", "false"},
        {"CoreMsg.Task.EngineTask.database_version", ""},
        {"CoreMsg.Task.EngineTask.disabled", "false"},
        {"CoreMsg.Task.EngineTask.force", "false"},
        {"CoreMsg.Task.EngineTask.generated", "false"},
        {"CoreMsg.Task.EngineTask.custom_db_update", "false"},
        {"CoreMsg.Task.FileType.extension", ""},
        {"CoreMsg.Task.FileType.timeout", "1"},
        {"CoreMsg.Task.Extract.passwd", ""},
        {"CoreMsg.Task.Extract.timeout", "1"},
        {"CoreMsg.Task.Extract.file_type", ""},
        {"CoreMsg.Task.Extract.close", "false"},
        {"CoreMsg.Task.Vulnerability.severity_threshold", "LOW"},
        {"CoreMsg.Task.External.input", ""},
        {"CoreMsg.Task.External.timeout", "1"},
        {"CoreMsg.Task.Skip.remove_from_list", "false"},
        {"CoreMsg.Task.DLP.timeout", "1"},
        {"CoreMsg.Task.DLP.metadata", ""},
        {"CoreMsg.Task.Yara.timeout", "1"},
        {"CoreMsg.Task.EncryptFile.timeout", "1"},

        {"EngineMsg.AVMsg.EngineProperties.support_parallel_scan", "false"},
        {"EngineMsg.AVMsg.EngineProperties.support_multiple_instance", "false"},
        {"EngineMsg.AVMsg.ScanFileResult.scan_complete", "false"},
        {"EngineMsg.AVMsg.ScanFileResult.Verdict.result", "CLEAN"},
        {"EngineMsg.AVMsg.ScanFileResult.Verdict.description", ""},
        {"EngineMsg.ArchiveMsg.ExtractTask.timeout", "10"},
        {"EngineMsg.ArchiveMsg.ExtractTask.file_type", ""},
        {"EngineMsg.ArchiveMsg.ExtractTask.next_name", ""},
        {"EngineMsg.ArchiveMsg.ExtractResult.info", ""},
        {"EngineMsg.ArchiveMsg.ExtractResult.result_code", "1"},
        {"EngineMsg.ArchiveMsg.ExtractResult.error_info", ""},
        {"EngineMsg.ArchiveMsg.CompressTask.timeout", "5"},
        {"EngineMsg.ArchiveMsg.CompressTask.original_file", ""},
        {"EngineMsg.ArchiveMsg.CompressTask.is_encryption", "false"},
        {"EngineMsg.ArchiveMsg.CompressResult.fail_reason", "0"},
        {"EngineMsg.ArchiveMsg.CompressResult.duration", "0"},
        {"EngineMsg.SanitizeMsg.SanitizeResult.duration", "0"},
        {"EngineMsg.SanitizeMsg.SanitizeResult.scan_complete", "false"},
        {"EngineMsg.FileTypeMsg.extension", ""},
        {"EngineMsg.Hello.api_version", "-1"},
        {"EngineMsg.ReloadConfiguration.config", ""},
        {"EngineMsg.Init.config", ""},
        {"EngineMsg.Init.schema", ""},
        {"EngineMsg.Init.error", ""},
        {"EngineMsg.Init.success", "false"},
        {"EngineMsg.Init.temp_dir", ""},
        {"EngineMsg.Init.core_info", ""},
        {"EngineMsg.DLPMsg.timeout", "5"},
        {"EngineMsg.DLPMsg.preferences", ""},
        {"EngineMsg.DLPMsg.metadata", ""},
        {"EngineMsg.DLPMsg.result", "FAILED"},
        {"EngineMsg.DLPMsg.description", ""},
        {"EngineMsg.DLPMsg.outputFileName", ""},
        {"EngineMsg.DLPMsg.duration", "0"},
        {"EngineMsg.DLPMsg.scan_complete", "false"},
        {"EngineMsg.SandboxMsg.timeout", "5"},
        {"EngineMsg.SandboxMsg.file", ""},
        {"EngineMsg.SandboxMsg.id", ""},
        {"EngineMsg.YaraMsg.result", "FAILED"},
        {"EngineMsg.YaraMsg.duration", "0"},
        {"EngineMsg.YaraMsg.scan_complete", "false"},
        {"EngineMsg.RPCMsg.type", "QUERY"},
        {"EngineMsg.CloudMsg.timeout", "5"},
        {"EngineMsg.CloudMsg.file", ""},
        {"EngineMsg.CloudMsg.params", ""},
        {"EngineMsg.CloudMsg.id", ""},
        {"EngineMsg.HandleScanPref.HandleScanPrefResult.error_msg", ""},
    };

    QSet<QString> expected;
    for (const Row& row : rows) {
        const QString name = QStringLiteral("tesk.protocol.") + QString::fromLatin1(row.field);
        SCOPED_TRACE(name.toStdString());
        expected.insert(name);
        // A nested field is found by its dotted path, for example
        // tesk.protocol.CoreMsg.Task.ScanFile.timeout.
        const FieldDescriptor* field = DescriptorPool::generated_pool()->FindFieldByName(name.toStdString());
        ASSERT_NE(field, nullptr);
        // Checked apart from the value: a duration with its declaration removed would still read
        // as 0 and pass the comparison below.
        EXPECT_TRUE(field->has_default_value());
        EXPECT_EQ(declaredDefault(field), QString::fromLatin1(row.value));
    }

    // The loop above proves that the listed fields declare their defaults. This part proves the
    // reverse by collecting what the schemas really declare.
    QSet<QString> declared;
    for (const QString& file : schemaFiles)
        collectDeclaredDefaults(schemaFile(file)->message_type(0), declared);
    // Both sides are sets, so a row entered twice counts once. Equal sizes together with the
    // membership check below mean that the two sets are the same.
    EXPECT_EQ(QList<QString>(declared.begin(), declared.end()).size(), expected.size());
    // Names the surplus field when a schema gains a default without a row here, where the size
    // comparison gives just two numbers.
    for (const QString& name : declared)
        EXPECT_TRUE(expected.contains(name)) << "undeclared default on " << name.toStdString();
}

// Where the declaration order is not the numeric order, agents rely on it.
TEST(WireMessagesTest, DeclarationOrderOutOfNumericOrder)
{
    struct Row
    {
        const char* type;
        // Field numbers in declaration order, for as many leading fields as the row wants to pin.
        // For CoreMsg.Task the second declared field has number 18 and the third has number 1.
        std::vector<int> firstNumbers;
    };
    // The last two rows are in numeric order but have gaps: CoreMsg.Task.EngineTask goes from 9 to
    // 11, and AgentMsg.TaskResult.SendFileResult from 1 to 3.
    const std::vector<Row> rows = {
        {"AgentMsg.TaskResult", {4, 1, 2, 3, 5}},
        {"CoreMsg.Task", {4, 18, 1, 2, 3, 5}},
        {"EngineMsg.AVMsg.ScanFile", {1, 2, 5, 6, 3, 4}},
        {"CoreMsg.Task.EngineTask", {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}},
        {"AgentMsg.TaskResult.SendFileResult", {1, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        const Descriptor* type = messageType(QStringLiteral("tesk.protocol.") + QString::fromLatin1(row.type));
        ASSERT_NE(type, nullptr);
        std::vector<int> numbers;
        // field(i) follows the declaration, while number() is the tag on the wire. Reading stops
        // at the length of the row, so fields appended later do not fail it; a type with too few
        // fields gives a shorter list and does.
        for (int i = 0; i < type->field_count() && numbers.size() < row.firstNumbers.size(); ++i)
            numbers.push_back(type->field(i)->number());
        EXPECT_EQ(numbers, row.firstNumbers);
    }

    // Unlike the field rows, this enum is compared in full, so an added value fails as well. 9 is
    // declared after 12, 15 after 17 and 22 after 23. The numbers 4, 5, 6 and 11 are not declared,
    // and the parsing tests below use 4 for that reason.
    const google::protobuf::EnumDescriptor* verdict = EngineMsg_AVMsg_ScanFileResult_Verdict_Result_descriptor();
    std::vector<int> values;
    for (int i = 0; i < verdict->value_count(); ++i)
        values.push_back(verdict->value(i)->number());
    EXPECT_EQ(values, (std::vector<int>{0,    1,    2,    3,    7,    8,    10,   12,   9,    13,   14,   16,
                                        17,   15,   18,   19,   20,   21,   23,   22,   24,   25,   255,  1001,
                                        1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011}));
}

// What a receiver makes of a frame: required fields and enum numbers decide
// whether it parses at all.
TEST(WireMessagesTest, ParsingEnforcesRequiredFieldsAndEnumValues)
{
    struct Row
    {
        const char* what;
        const char* type;
        const char* hex;
        bool parses;
    };
    // In the first row 0a06 opens the head with six bytes: 0800 is the method, 1200 an empty url
    // and 2200 an empty source. An empty value counts as present, so dropping 2200 is what makes
    // the second row fail. With 0807 the method number is unknown, so the required method stays
    // unset. The rpc row shows that a declared default, here QUERY, does not stand in for a
    // required field. The two status rows differ in 6801, which is field 13.
    const std::vector<Row> rows = {
        {"head without headers or query parameters", "FrontendMsg", "0a06080012002200", true},
        {"head without source", "FrontendMsg", "0a0408001200", false},
        {"head with method outside the five", "FrontendMsg", "0a06080712002200", false},
        {"only a body piece", "FrontendMsg", "12020801", true},
        {"body piece without last_chunk", "FrontendMsg", "1200", false},
        {"status without version", "AgentMsg.Status", "08011002180320044200680170017801", true},
        {"status without available_ram", "AgentMsg.Status", "080110021803200442007001" "7801", false},
        {"extract result with progress 12", "AgentMsg.TaskResult.ExtractResult", "080c", false},
        {"extract result with progress 11", "AgentMsg.TaskResult.ExtractResult", "080b", true},
        {"rpc message without type", "EngineMsg.RPCMsg", "0a0161", false},
        {"verdict 4 reads as absent", "EngineMsg.AVMsg.ScanFileResult.Verdict", "0804", true},
        {"empty task list", "CoreMsg", "", true},
        {"field number the schema does not declare", "CoreMsg", "b8060128011a020801", true},
        {"task without task_id", "CoreMsg", "1200", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::unique_ptr<google::protobuf::Message> message =
            newMessage(QStringLiteral("tesk.protocol.") + QString::fromLatin1(row.type));
        ASSERT_NE(message, nullptr);
        const QByteArray bytes = QByteArray::fromHex(row.hex);
        // Splits ParseFromArray() into its two conditions, well-formed bytes and all required
        // fields present, without the error that protobuf logs for missing ones. IsInitialized()
        // also looks into the submessages that are present, which is why a CoreMsg with an empty
        // task is refused.
        const bool parsed = message->ParsePartialFromArray(bytes.constData(), int(bytes.size()))
            && message->IsInitialized();
        EXPECT_EQ(parsed, row.parses);
    }
}

TEST(WireMessagesTest, AbsentFieldsReadAsTheirDefaults)
{
    FrontendMsg bodyOnly;
    // Field 2 holding two bytes, 0801, so the frame carries a body piece and no head.
    ASSERT_TRUE(bodyOnly.ParseFromString(std::string("\x12\x02\x08\x01", 4)));
    EXPECT_FALSE(bodyOnly.has_head());
    // Reading an absent submessage gives a shared default instance and does not create the field,
    // so these calls need no has_head() check beforehand.
    EXPECT_EQ(bodyOnly.head().method(), FrontendMsg_Head::HTTP_GET);
    EXPECT_EQ(bodyOnly.head().url(), "");

    BackendMsg_BodyRequest request;
    ASSERT_TRUE(request.ParseFromString(std::string("\x08\x01", 2)));
    // 1 is also the default that the table above declares for this field.
    EXPECT_EQ(request.size(), 1u);

    // An enum number the schema does not know goes to the unknown fields, so result() falls back
    // to the declared default CLEAN. Only has_result() tells this case from a CLEAN that was
    // really sent.
    EngineMsg_AVMsg_ScanFileResult_Verdict verdict;
    ASSERT_TRUE(verdict.ParseFromString(std::string("\x08\x04", 2)));
    EXPECT_FALSE(verdict.has_result());
    EXPECT_EQ(verdict.result(), EngineMsg_AVMsg_ScanFileResult_Verdict::CLEAN);

    CoreMsg unknownField;
    // b806 is the varint 824, which is field 103 with wire type 0, and 01 is its value. The parser
    // steps over it and goes on: 2801 sets field 5, and 1a020801 fills field 3 with a two-byte
    // submessage. An unknown field in front therefore does not cost the known ones behind it.
    ASSERT_TRUE(unknownField.ParseFromString(QByteArray::fromHex("b8060128011a020801").toStdString()));
    EXPECT_TRUE(unknownField.is_skip_hash());
    EXPECT_TRUE(unknownField.body().last_chunk());
}
