/*
 * Turns block options and the run's variables into the single reply of a REST request. Each run
 * method settles the status code, the body bytes and the headers, then ends in reply, which sends
 * them as the last message and closes the channel. Headers taken from options pass through
 * setHeader, which throws on unusable text while nothing has been sent yet. The error block takes
 * no headers from options and always answers in JSON.
 */
#include "workflow/blocks/responseblocks.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/jsonutils.h"
#include "workflow/workflowcontext.h"

namespace tesk::workflow {

namespace {

const QString CODE_OPTION = QStringLiteral("response.code");
const QString BODY_OPTION = QStringLiteral("response.body");
const QString HEADERS_OPTION = QStringLiteral("response.headers");
const QString MESSAGE_OPTION = QStringLiteral("message");
const QString CONTENT_TYPE_OPTION = QStringLiteral("content_type");
const QString CONTENT_TYPE = QStringLiteral("Content-Type");
const QString ERROR_KEY = QStringLiteral("err");

// A string list counts as well, since jsonBody can turn it into a variant list. Numbers and
// booleans do not: a body of 5 goes out as the text "5".
bool isJsonContainer(const QVariant& value)
{
    return value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantList
           || value.typeId() == QMetaType::QStringList;
}

// Compact JSON of a map or a list.
QByteArray jsonBody(const QVariant& value)
{
    // The type test is what makes the cast valid; it reads the map in place instead of copying it
    // out of the variant.
    if (value.typeId() == QMetaType::QVariantMap)
        return compactJson(*static_cast<const QVariantMap*>(value.constData()));
    return compactJson(value.toList());
}

QMap<QString, QString> jsonHeaders()
{
    return {{CONTENT_TYPE, QStringLiteral("application/json")}};
}

// The bytes of a text or a byte array as they are.
QByteArray rawBytes(const QVariant& value)
{
    // A byte array must not pass through QString, which would alter bytes that are not valid
    // UTF-8.
    return value.typeId() == QMetaType::QByteArray ? value.toByteArray() : value.toString().toUtf8();
}

// CR or LF inside a header would end its line, and the rest of the text would be read as another
// header or as the body.
bool breaksHeaderLine(const QString& text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) || text.contains(QChar(0));
}

// Sets a header, replacing one of the same name in any letter case. A header
// that could end its line early fails the block before anything is sent.
void setHeader(QMap<QString, QString>& headers, const QString& name, const QString& value)
{
    if (name.isEmpty() || breaksHeaderLine(name)) {
        throw Exception(
            QStringLiteral("Could not send response header \"%1\": the name is empty or holds CR, LF or NUL").arg(name),
            0);
    }
    if (breaksHeaderLine(value)) {
        throw Exception(
            QStringLiteral("Could not send response header \"%1\": the value holds CR, LF or NUL").arg(name), 0);
    }
    // The map's keys are case-sensitive, so "content-type" would otherwise sit beside
    // "Content-Type" and both would be sent. The iterator moves on by itself only when nothing was
    // erased, because erase already returns the next entry.
    for (auto present = headers.begin(); present != headers.end();) {
        if (present.key().compare(name, Qt::CaseInsensitive) == 0)
            present = headers.erase(present);
        else
            ++present;
    }
    headers.insert(name, value);
}

// Sets the text entries of the header map; entries of other types are
// markers for other blocks and are not sent.
void addHeaderMap(const QVariant& headerMap, QMap<QString, QString>& headers)
{
    // An absent option converts to an empty map and adds nothing.
    const QVariantMap entries = headerMap.toMap();
    // Entries come in key order, so of two names that differ only in case the later one wins:
    // "X-Id" sorts before "x-id", and the value of "x-id" is sent.
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it.value().typeId() == QMetaType::QString)
            setHeader(headers, it.key(), it.value().toString());
    }
}

// The one last reply of the request; the channel is closed after it.
bool reply(BaseWorkflowBlock& block, WorkflowContext& context, int code, const QByteArray& body,
           const QMap<QString, QString>& headers)
{
    // Sending has to come before closing, as a closed channel takes no message. If the send
    // throws, the channel is not closed here.
    block.sendRestMessage(code, body.toStdString(), true, headers);
    context.closeRestChannel();
    return true;
}

int codeOr(const QVariant& code, int fallback)
{
    return code.isValid() ? code.toInt() : fallback;
}

// An HTTP error status a block left.
bool isErrorStatus(const QVariant& value)
{
    if (!BaseWorkflowBlock::isValidType(value, BlockOption::Number))
        return false;
    const int status = value.toInt();
    // Both ends are included: 400 and 599 pass, 399 and 600 do not.
    return status >= 400 && status <= 599;
}

} // namespace

RestResponseBlock::RestResponseBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(CODE_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(BODY_OPTION, BlockOption::Optional,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Any);
    addBlockOption(HEADERS_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
}

bool RestResponseBlock::run()
{
    const int code = codeOr(getBlockOptionValue(CODE_OPTION), 200);
    const QVariant body = getBlockOptionValue(BODY_OPTION);
    QByteArray bytes;
    QMap<QString, QString> headers;
    // A missing body matches neither branch: the reply then has no bytes and no default
    // Content-Type.
    if (isJsonContainer(body)) {
        bytes = jsonBody(body);
        headers = jsonHeaders();
    } else if (body.isValid()) {
        bytes = rawBytes(body);
        headers.insert(CONTENT_TYPE, QStringLiteral("text/plain; charset=utf-8"));
    }
    // Applied after the default, so the caller's map can replace it: {"content-type": "text/csv"}
    // removes the text/plain entry and leaves one content type.
    addHeaderMap(getBlockOptionValue(HEADERS_OPTION), headers);
    return reply(*this, m_context, code, bytes, headers);
}

ErrorRestResponseBlock::ErrorRestResponseBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(CODE_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(MESSAGE_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::ConvertibleToString);
}

bool ErrorRestResponseBlock::run()
{
    const WorkflowVariables& variables = m_context.m_variables;
    const QVariant errorCode = variables.value(QStringLiteral("_errorCode"));
    // The option wins whatever its value. "_errorCode" is used only within the error range, so a
    // leftover 200 gives 500 and not a reply that looks like a success.
    const int code = codeOr(getBlockOptionValue(CODE_OPTION), isErrorStatus(errorCode) ? errorCode.toInt() : 500);

    // The first source that fits makes the whole body, and nothing is merged: the option,
    // "_errorMsg" if it is a map, "_errorDesc", "reply.body" if it is a map, then a fixed text.
    // With "_errorDesc" set to "Denied" and a map in "reply.body", the client gets {"err":
    // "Denied"}. The two maps go out as they stand, so their keys are whatever the earlier block
    // chose.
    const QVariant message = getBlockOptionValue(MESSAGE_OPTION);
    const QVariant errorMap = variables.value(QStringLiteral("_errorMsg"));
    const QVariant rejection = variables.value(QStringLiteral("_errorDesc"));
    const QVariant replyBody = variables.value(QStringLiteral("reply.body"));
    QVariantMap body;
    if (message.isValid())
        body = {{ERROR_KEY, message.toString()}};
    else if (errorMap.typeId() == QMetaType::QVariantMap)
        body = errorMap.toMap();
    else if (rejection.isValid())
        body = {{ERROR_KEY, rejection.toString()}};
    else if (replyBody.typeId() == QMetaType::QVariantMap)
        body = replyBody.toMap();
    else
        body = {{ERROR_KEY, QStringLiteral("Internal error")}};
    return reply(*this, m_context, code, jsonBody(body), jsonHeaders());
}

RawResponseBlock::RawResponseBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(CODE_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(BODY_OPTION, BlockOption::Optional,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::ConvertibleToString);
    addBlockOption(CONTENT_TYPE_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(HEADERS_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
}

bool RawResponseBlock::run()
{
    const int code = codeOr(getBlockOptionValue(CODE_OPTION), 200);
    const QVariant body = getBlockOptionValue(BODY_OPTION);
    const QVariant contentType = getBlockOptionValue(CONTENT_TYPE_OPTION);
    QMap<QString, QString> headers;
    // Goes through setHeader and not a plain insert, so that a content type holding a line break
    // is refused.
    if (contentType.isValid())
        setHeader(headers, CONTENT_TYPE, contentType.toString());
    // Comes second, so a Content-Type in the header map overrides "content_type".
    addHeaderMap(getBlockOptionValue(HEADERS_OPTION), headers);
    // Unlike RestResponseBlock, a map or list gets no JSON treatment here, and no content type is
    // added by default.
    return reply(*this, m_context, code, body.isValid() ? rawBytes(body) : QByteArray(), headers);
}

} // namespace tesk::workflow
