#include "workflow/baseworkflowblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/secretmask.h"
#include "communication/framelimit.h"
#include "communication/frontendtimeout.h"
#include "communication/restchannel.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/logcategory.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowexception.h"
#include "workflow/workflowexecutor.h"

#include "BackendMsg.pb.h"
#include "FrontendMsg.pb.h"

#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QUrl>

#include <algorithm>
#include <limits>
#include <memory>

namespace tesk::workflow {

namespace {

// The table of the block type being created on this thread, see
// DeclaredOptionsScope; taken by the first block constructed.
thread_local const DeclaredOptionTable* declaredOptionsForNextBlock = nullptr;

Log::LogParameter valueParameter(const QVariant& value, bool sensitive)
{
    if (sensitive)
        return Log::LogParameter(QStringLiteral("value"), QStringLiteral("***"));
    // Maps and lists that are not declared sensitive may still carry passwords.
    return Log::createLogParameter(QStringLiteral("value"), maskSecrets(value));
}

bool holdsNumber(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        break;
    }
    bool ok = false;
    value.toInt(&ok);
    return ok;
}

QString cannotSendText()
{
    return QStringLiteral("Cannot send message to Frontend");
}

// What a reply frame needs besides its body bytes and the rest of the reply:
// the body's tag and length, and the growth of the reply's own length.
constexpr size_t replyBodyFieldRoom = 16;

// Header names and values travel as text lines to the client: a CR or LF
// in them would end the header and start another.
std::string headerText(const QString& text)
{
    QString single = text;
    single.replace(QLatin1Char('\r'), QLatin1Char(' '));
    single.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return single.toStdString();
}

// A file name that may stand unquoted after "filename=": printable ASCII
// without the characters that end or escape a parameter.
bool isPlainFileName(const QString& fileName)
{
    for (const QChar c : fileName) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == u'"' || u == u'\\' || u == u';')
            return false;
    }
    return true;
}

QString contentDisposition(const QString& fileName)
{
    if (isPlainFileName(fileName))
        return QStringLiteral("attachment; filename=%1").arg(fileName);
    QString quoted;
    quoted.reserve(fileName.size());
    for (const QChar c : fileName) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\') {
            quoted.append(QLatin1Char('\\'));
            quoted.append(c);
        } else if (u < 0x20 || u == 0x7f) {
            quoted.append(QLatin1Char('_'));
        } else {
            quoted.append(c);
        }
    }
    // The characters a parameter value may carry unencoded besides letters,
    // digits and "-._~", which are never encoded.
    const QByteArray encoded = QUrl::toPercentEncoding(fileName, QByteArrayLiteral("!#$&+^`|"));
    return QStringLiteral("attachment; filename=\"%1\"; filename*=UTF-8''%2")
        .arg(quoted, QString::fromLatin1(encoded));
}

// The body piece of a front-end message; throws when it carries none.
tesk::protocol::FrontendMsg_DataChunk* bodyOf(std::unique_ptr<google::protobuf::Message> received)
{
    auto* message = dynamic_cast<tesk::protocol::FrontendMsg*>(received.get());
    if (!message || !message->has_body())
        throw Exception(QStringLiteral("Error reading body, aborting workflow execution"), 0);
    return message->release_body();
}

} // namespace

BaseWorkflowBlock::BaseWorkflowBlock(WorkflowContext& context)
    : m_context(context)
{
    // Taken here, so that a block its constructor makes builds its own.
    // The table stands for the declarations until the block adds its own:
    // copying its map here would touch one count shared by every block of
    // the type on every thread.
    if (declaredOptionsForNextBlock) {
        m_declaredTable = declaredOptionsForNextBlock;
        m_declarationsGiven = true;
        declaredOptionsForNextBlock = nullptr;
    }
}

BaseWorkflowBlock::~BaseWorkflowBlock() = default;

bool BaseWorkflowBlock::run()
{
    return false;
}

void BaseWorkflowBlock::handleException(const tesk::Exception&)
{
}

bool BaseWorkflowBlock::sendRestMessage(tesk::protocol::BackendMsg* message)
{
    std::unique_ptr<tesk::protocol::BackendMsg> owned(message);
    tesk::communication::RestChannel* channel = m_context.m_restChannel;
    // A child workflow may have closed the channel this run still points to.
    if (!channel || channel->socketDescriptor() == -1)
        throw WorkflowException(cannotSendText());
    const auto write = [channel](tesk::protocol::BackendMsg* frame) {
        if (!channel->waitForWrite(frame, tesk::communication::getFrontendTimeout()))
            throw WorkflowException(cannotSendText());
    };
    constexpr size_t frameLimit = tesk::communication::maxFramePayloadSize;
    if (!owned->has_response() || owned->ByteSizeLong() <= frameLimit) {
        write(owned.release());
        return true;
    }

    // The front end takes no frame above the limit, so the reply goes out as
    // several frames of the same reply: each carries the code, the headers
    // and a piece of the body; only the final one keeps the reply's flag.
    tesk::protocol::BackendMsg_RestResponse* response = owned->mutable_response();
    const std::string body = std::move(*response->mutable_body());
    response->clear_body();
    const bool last = response->last();
    response->set_last(false);
    const size_t frameWithoutBody = owned->ByteSizeLong() + replyBodyFieldRoom;
    if (frameWithoutBody >= frameLimit) {
        // Not even a piece fits beside the headers: the channel refuses it whole.
        response->set_body(body);
        response->set_last(last);
        write(owned.release());
        return true;
    }
    const size_t pieceSize = frameLimit - frameWithoutBody;
    for (size_t offset = 0; offset < body.size(); offset += pieceSize) {
        auto frame = std::make_unique<tesk::protocol::BackendMsg>(*owned);
        frame->mutable_response()->set_body(body.substr(offset, pieceSize));
        if (offset + pieceSize >= body.size())
            frame->mutable_response()->set_last(last);
        write(frame.release());
    }
    return true;
}

bool BaseWorkflowBlock::sendRestMessage(int code, const std::string& body, const bool& last,
                                        const QMap<QString, QString>& headers)
{
    auto message = std::make_unique<tesk::protocol::BackendMsg>();
    tesk::protocol::BackendMsg_RestResponse* response = message->mutable_response();
    response->set_code(code);
    response->set_body(body);
    response->set_last(last);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        tesk::protocol::BackendMsg_RestResponse_ResponseHeader* header = response->add_headers();
        header->set_key(headerText(it.key()));
        header->set_value(headerText(it.value()));
    }
    return sendRestMessage(message.release());
}

void BaseWorkflowBlock::sendChunk(const QByteArray& data, const bool& last, const QString& fileName, qint64 size,
                                  const QString& contentType)
{
    const QMap<QString, QString> headers{
        {QStringLiteral("Content-Type"), contentType},
        {QStringLiteral("Content-Length"), QString::number(size)},
        {QStringLiteral("Content-Disposition"), contentDisposition(fileName)},
    };
    sendRestMessage(200, data.toStdString(), last, headers);
}

void BaseWorkflowBlock::sendBodyRequest(quint64 timeout)
{
    const QString sizeKey = QStringLiteral("internal.body_transfer_chunk_size");
    const auto size = m_context.m_variables.constFind(sizeKey);
    auto message = std::make_unique<tesk::protocol::BackendMsg>();
    tesk::protocol::BackendMsg_BodyRequest* request = message->mutable_body_request();
    request->set_request(true);
    request->set_size(size == m_context.m_variables.cend() ? 1 : size.value().toULongLong());
    if (timeout > 0)
        request->set_timeout(timeout);
    TESK_LOG(Log::DUMP, 58, logCategory(), QStringLiteral("Requesting REST body"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
    sendRestMessage(message.release());
}

tesk::protocol::FrontendMsg_DataChunk* BaseWorkflowBlock::readBodyChunk()
{
    sendBodyRequest();
    TESK_LOG(Log::DUMP, 59, logCategory(), QStringLiteral("Reading REST body"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
    // The body request above went out, so there is a channel.
    std::unique_ptr<google::protobuf::Message> received(
        m_context.m_restChannel->waitForRead(tesk::communication::getFrontendTimeout()));
    if (!received)
        throw WorkflowException(QStringLiteral("Cannot read message from Frontend"));
    return bodyOf(std::move(received));
}

tesk::protocol::FrontendMsg_DataChunk* BaseWorkflowBlock::readBodyChunk(quint64 timeout)
{
    timeout = std::max<quint64>(timeout, 1);
    sendBodyRequest(timeout);
    TESK_LOG(Log::DUMP, 59, logCategory(), QStringLiteral("Reading REST body"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()));
    // The front end sends what it has once its time is up; the front-end
    // time-out on top covers the piece's way here.
    const quint64 wait = std::min<quint64>(timeout + quint64(tesk::communication::getFrontendTimeout()),
                                           quint64(std::numeric_limits<int>::max()));
    std::unique_ptr<google::protobuf::Message> received(m_context.m_restChannel->waitForRead(int(wait)));
    if (!received)
        throw WorkflowException(QStringLiteral("Cannot read message from Frontend"));
    return bodyOf(std::move(received));
}

BaseWorkflowBlock::DeclaredOptionsScope::DeclaredOptionsScope(const DeclaredOptionTable* options)
{
    declaredOptionsForNextBlock = options;
}

BaseWorkflowBlock::DeclaredOptionsScope::~DeclaredOptionsScope()
{
    declaredOptionsForNextBlock = nullptr;
}

void BaseWorkflowBlock::addBlockOption(const QString& name, const BlockOption::Ordinality& ordinality,
                                       const BlockOption::Values& value, const BlockOption::Types& type)
{
    if (m_declarationsGiven)
        return;
    if (m_declaredTable)
        m_availableOptions = m_declaredTable->options();
    m_availableOptions.insert(name, BlockOption(name, ordinality, value, type));
    // The declarations are the block's own now.
    m_declaredTable = nullptr;
    m_givenOptions = nullptr;
}

QMap<QString, BlockOption> BaseWorkflowBlock::getAvailableOptions() const
{
    return declaredOptions();
}

const QMap<QString, BlockOption>& BaseWorkflowBlock::declaredOptions() const
{
    return m_declaredTable ? m_declaredTable->options() : m_availableOptions;
}

GivenOption::GivenOption(const BlockOption& declared, const QVariant& written)
    : value(written)
{
    if (declared.value.testFlag(BlockOption::Reference) && BaseWorkflowBlock::isReference(written)) {
        form = Form::Reference;
        reference = WorkflowVariables::Name(BaseWorkflowBlock::removeReference(written));
        return;
    }
    if (!declared.value.testFlag(BlockOption::Literal) || !written.isValid()) {
        form = Form::Unusable;
        return;
    }
    fits = BaseWorkflowBlock::isValidType(written, declared.type);
    if (written.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap& map = *static_cast<const QVariantMap*>(written.constData());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (BaseWorkflowBlock::isReference(it.value()))
            mapReferences.emplace_back(it.key(), WorkflowVariables::Name(BaseWorkflowBlock::removeReference(it.value())));
    }
    if (!mapReferences.empty())
        form = Form::MapWithReferences;
}

QVariant BaseWorkflowBlock::getBlockOptionValue(const QString& name)
{
    if (m_givenOptions) {
        const qsizetype index = m_declaredTable->indexOf(name);
        if (index < 0)
            return optionValue(name, nullptr, nullptr);
        const std::optional<GivenOption>& given = m_givenOptions->values[size_t(index)];
        return optionValue(name, &m_declaredTable->entries().at(index), given ? &*given : nullptr);
    }
    const QMap<QString, BlockOption>& options = declaredOptions();
    const auto declared = options.constFind(name);
    if (declared == options.cend())
        return optionValue(name, nullptr, nullptr);
    const BlockOption* option = &declared.value();
    const auto found = m_options.constFind(name);
    if (found == m_options.cend())
        return optionValue(name, option, nullptr);
    // Read by name, the option is worked out on the spot as a definition's
    // block has it worked out once.
    const GivenOption given(*option, found.value());
    return optionValue(name, option, &given);
}

QVariant BaseWorkflowBlock::optionValue(const QString& name, const BlockOption* declared, const GivenOption* given)
{
    if (!declared)
        throw Exception(QStringLiteral("Block do not have option '%1'").arg(name), 0);
    const BlockOption& option = *declared;
    const bool required = option.ordinality == BlockOption::Required;

    if (!given) {
        if (required)
            throw Exception(QStringLiteral("Required option missing '%1'").arg(name), 0);
        return QVariant();
    }

    QVariant value;
    const bool referenced = given->form == GivenOption::Form::Reference;
    switch (given->form) {
    case GivenOption::Form::Reference:
        value = m_context.m_variables.value(given->reference);
        if (!value.isValid()) {
            if (required) {
                throw Exception(
                    QStringLiteral("Required option '%1' use invalid reference '%2'").arg(name, given->value.toString()),
                    0);
            }
            return QVariant();
        }
        break;
    case GivenOption::Form::Unusable:
        throw Exception(QStringLiteral("No value available for option '%1'").arg(name), 0);
    case GivenOption::Form::Literal:
    case GivenOption::Form::MapWithReferences:
        value = given->value;
        break;
    }

    const bool sensitive = option.value.testFlag(BlockOption::Sensitive);
    if (value.typeId() == QMetaType::QVariantMap) {
        TESK_LOG(Log::DEBUG, 2647, logCategory(), QStringLiteral("BlockOptionValue raw"),
                 Log::createLogParameter(QStringLiteral("name"), name), valueParameter(value, sensitive));
    }
    // Only a map written in the definition holds references, and only as its
    // own values; a referenced map is data (often the request's body), whose
    // texts must not reach the run's variables.
    if (given->form == GivenOption::Form::MapWithReferences) {
        QVariantMap map = value.toMap();
        for (const auto& [key, reference] : given->mapReferences)
            map.insert(key, m_context.m_variables.value(reference));
        value = map;
    }
    TESK_LOG(Log::DEBUG, 2648, logCategory(), QStringLiteral("BlockOptionValue"),
             Log::createLogParameter(QStringLiteral("name"), name), valueParameter(value, sensitive));

    if (referenced ? !isValidType(value, option.type) : !given->fits) {
        const QString message = invalidValueTypeText(name);
        // A referenced value comes from the run (mostly the request), so a
        // wrong type is the caller's fault; a literal one is the definition's.
        if (referenced)
            throw RestException(400, message);
        throw Exception(message, 0);
    }
    return value;
}

bool BaseWorkflowBlock::getHeaderValue(const QString& name, QString& value, QString& error)
{
    try {
        value = getBlockOptionValue(name).toString();
        return true;
    } catch (const Exception&) {
        error = QStringLiteral("Could not get value of: %1").arg(name);
        return false;
    }
}

bool BaseWorkflowBlock::isValidType(const QVariant& value, const BlockOption::Types& type)
{
    // Any one kind suffices: those told by the type alone come first, before
    // the conversions to text or number.
    const int typeId = value.typeId();
    if (type.testFlag(BlockOption::List) && (typeId == QMetaType::QVariantList || typeId == QMetaType::QStringList))
        return true;
    if (type.testFlag(BlockOption::Map) && typeId == QMetaType::QVariantMap)
        return true;
    if (type.testFlag(BlockOption::Bool) && typeId == QMetaType::Bool)
        return true;
    if (type.testFlag(BlockOption::Any) && value.isValid())
        return true;
    if (type.testFlag(BlockOption::String)) {
        const bool text = typeId == QMetaType::QString ? !static_cast<const QString*>(value.constData())->isEmpty()
                                                       : !value.toString().isEmpty();
        if (text)
            return true;
    }
    if (type.testFlag(BlockOption::Number) && holdsNumber(value))
        return true;
    if (type.testFlag(BlockOption::ConvertibleToString) && value.canConvert<QString>())
        return true;
    return false;
}

bool BaseWorkflowBlock::isReference(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString)
        return static_cast<const QString*>(value.constData())->startsWith(QLatin1Char('&'));
    return value.toString().startsWith(QLatin1Char('&'));
}

QString BaseWorkflowBlock::removeReference(const QVariant& value)
{
    const QString text = value.toString();
    return text.startsWith(QLatin1Char('&')) ? text.mid(1) : QString();
}

bool BaseWorkflowBlock::start(const QVariantMap& options)
{
    m_givenOptions = nullptr;
    return startWith(options);
}

bool BaseWorkflowBlock::startFrom(const WorkflowConfiguration::Block& block)
{
    m_givenOptions = m_declaredTable ? block.givenOptions(*m_declaredTable) : nullptr;
    return startWith(block.options);
}

bool BaseWorkflowBlock::startWith(const QVariantMap& options)
{
    // Declarations after the constructor (from run()) are the block's own.
    m_declarationsGiven = false;
    if (isInterrupted())
        return false;
    m_options = options;
    try {
        return run();
    } catch (const RestException& e) {
        TESK_LOG(Log::DEBUG, 1113, logCategory(), QStringLiteral("Workflow block ended with REST exception"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("error"), e.message()));
        m_context.insert(QStringLiteral("_errorCode"), e.statusCode);
        m_context.insert(QStringLiteral("_errorMsg"), QVariantMap{{QStringLiteral("err"), e.message()}});
        m_context.insert(QStringLiteral("_errorMsgString"), e.message());
        return false;
    } catch (const Exception& e) {
        TESK_LOG(Log::DEBUG, 97, logCategory(), QStringLiteral("Workflow block ended with exception"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("error"), e.message()));
        handleException(e);
        return false;
    }
}

QObject* BaseWorkflowBlock::workflowId() const
{
    return currentWorkflowId();
}

bool BaseWorkflowBlock::isInterrupted() const
{
    return QThread::currentThread()->isInterruptionRequested();
}

void BaseWorkflowBlock::logMissingService(const QString& block, const QString& service) const
{
    TESK_LOG(Log::WARNING, 4756, logCategory(), QStringLiteral("Required service not found"),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("block"), block),
             Log::createLogParameter(QStringLiteral("service"), service));
}

void BaseWorkflowBlock::setError(const QString& text)
{
    m_context.insert(QStringLiteral("reply.body"), QVariantMap{{QStringLiteral("error"), text}});
}

} // namespace tesk::workflow
