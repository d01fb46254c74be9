/*
 * Turns a message map holding a method id and an input map into Redis commands, and the server's
 * reply into an answer map. CshrdModule::invoke looks the id up in a table of plain functions and
 * hands the chosen one a Call, which reads and checks the inputs, runs commands on the pool and
 * keeps the failure answer. Inputs are checked before a command is sent, so a refused input
 * changes nothing on the server. A Call lives for one invoke; the pool and the script runner are
 * what concurrent calls share.
 */
#include "cshrdmodule.h"

#include "scripts.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/integervariant.h"

#include <hiredis/hiredis.h>

#include <QtCore/QHash>

#include <limits>

namespace tesk::cshrd {

namespace {

// A failure has no output key and a success has no error key, so rc is what tells the two apart.
QVariantMap failure(qint16 code, const QString& error)
{
    return {{key::rc(), int(code)}, {key::error(), error}};
}

// Without an argument the output is still present, as an empty map.
QVariantMap success(QVariantMap&& output = {})
{
    return {{key::rc(), int(rc::Ok)}, {key::output(), std::move(output)}};
}

QVariantMap results(const QVariant& value)
{
    return success({{key::results(), value}});
}

// Call::list relies on both types converting with toList(); a QStringList becomes a list of
// QString variants.
bool isList(const QVariant& value)
{
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

// A scalar as the text the server keeps: texts as UTF-8, numbers in
// decimal, booleans as "true" or "false". False for anything else.
bool scalarText(const QVariant& value, QByteArray& text)
{
    // The stored type is matched exactly, not by what QVariant could convert, so a nested list, a
    // map or an invalid value is refused instead of being sent as an empty text.
    switch (value.typeId()) {
    case QMetaType::QString:
        text = value.toString().toUtf8();
        return true;
    case QMetaType::QByteArray:
        text = value.toByteArray();
        return true;
    case QMetaType::Bool:
        text = value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
        return true;
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        text = value.toString().toUtf8();
        return true;
    default:
        return false;
    }
}

bool integerOf(const QVariant& value, qint64& number)
{
    if (tesk::Extension::isSignedIntegerVariant(value)) {
        number = value.toLongLong();
        return true;
    }
    if (!tesk::Extension::isIntegerVariant(value))
        return false;
    const qulonglong unsignedNumber = value.toULongLong();
    // The cast below would wrap above the signed maximum: 9223372036854775807 is accepted, while
    // 9223372036854775808 is refused instead of becoming negative.
    if (unsignedNumber > qulonglong(std::numeric_limits<qint64>::max()))
        return false;
    number = qint64(unsignedNumber);
    return true;
}

// A reply element as text: a missing value is the empty text. False for an
// element that holds no single value.
bool replyText(const redisReply* reply, QString& text)
{
    switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
        // The length is passed because a Redis string may contain zero bytes, where reading up to
        // a terminator would cut it short.
        text = QString::fromUtf8(reply->str, int(reply->len));
        return true;
    case REDIS_REPLY_INTEGER:
        text = QString::number(reply->integer);
        return true;
    case REDIS_REPLY_NIL:
        // From the text alone a missing value and a stored empty text look the same; getText
        // consults the reply type to separate them.
        text.clear();
        return true;
    default:
        return false;
    }
}

// One call of a method: reads its inputs and runs its commands, keeping the
// first failure as the answer to give. Error texts name the method and the
// input or the reason, never an input's value.
class Call
{
public:
    // The pool and the script runner are held by reference and must outlive the call; invoke
    // passes the module's own members.
    Call(int mid, QVariantMap input, ConnectionPool& pool, ScriptRunner& scripts)
        : m_mid(mid)
        , m_input(std::move(input))
        , m_pool(pool)
        , m_scripts(scripts)
    {
    }

    int mid() const { return m_mid; }
    bool has(const QString& name) const { return m_input.contains(name); }

    // Meaningful only after a reader or a run has reported failure; until then the map is empty
    // and has no rc.
    const QVariantMap& failed() const { return m_failure; }

    bool text(const QString& name, QByteArray& value)
    {
        const QVariant given = m_input.value(name);
        if (!present(name, given))
            return false;
        // Stricter than a list element: a key given as the number 42 is refused, and only the text
        // "42" is accepted.
        if (given.typeId() != QMetaType::QString && given.typeId() != QMetaType::QByteArray)
            return invalid(name, QStringLiteral("a text is required"));
        value = given.typeId() == QMetaType::QString ? given.toString().toUtf8() : given.toByteArray();
        return true;
    }

    // Values are appended as they are checked, so after false the list may hold the elements
    // before the bad one. Callers must then return the failure and not use the list.
    bool list(const QString& name, QList<QByteArray>& values)
    {
        const QVariant given = m_input.value(name);
        if (!present(name, given))
            return false;
        if (!isList(given))
            return invalid(name, QStringLiteral("a list is required"));
        for (const QVariant& element : given.toList()) {
            QByteArray value;
            if (!scalarText(element, value))
                return invalid(name, QStringLiteral("every element must be a text, a number or a boolean"));
            values.append(std::move(value));
        }
        return true;
    }

    // Field, value, field, value, ...
    bool fieldValues(const QString& name, QList<QByteArray>& pairs)
    {
        const QVariant given = m_input.value(name);
        if (!present(name, given))
            return false;
        if (given.typeId() != QMetaType::QVariantMap)
            return invalid(name, QStringLiteral("a map of fields is required"));
        // The map is kept in a named local because both iterators of the loop must come from the
        // same living object.
        const QVariantMap fields = given.toMap();
        for (auto field = fields.cbegin(); field != fields.cend(); ++field) {
            QByteArray value;
            if (!scalarText(field.value(), value))
                return invalid(name, QStringLiteral("every value must be a text, a number or a boolean"));
            // The map {"a": 1, "b": true} becomes a, 1, b, true, the order HSET expects after the
            // key. Appending both at once keeps the list even in length.
            pairs << field.key().toUtf8() << value;
        }
        return true;
    }

    bool integer(const QString& name, qint64& value)
    {
        const QVariant given = m_input.value(name);
        if (!present(name, given))
            return false;
        if (!integerOf(given, value))
            return invalid(name, QStringLiteral("a 64-bit integer is required"));
        return true;
    }

    bool seconds(const QString& name, qint64& value)
    {
        if (!integer(name, value))
            return false;
        // Zero passes because expireKey and setText give it a meaning of their own: the key is
        // deleted.
        if (value < 0)
            return invalid(name, QStringLiteral("a number of seconds, 0 or more, is required"));
        return true;
    }

    // The server's reply, or null once the failure is kept (an error reply
    // among them).
    Reply run(const QList<QByteArray>& arguments)
    {
        QString error;
        // checked() takes error by reference, so it sees the text the pool writes whichever
        // argument is evaluated first.
        return checked(m_pool.run(arguments, error), error);
    }

    // Whether the server answers PING on a connection of the pool (logged
    // in when a password is set), else why not. Keeps no failure.
    bool answers(QString& reason)
    {
        // Goes to the pool directly instead of through run(), which would record a failure: here
        // an unreachable server is the answer, not an error of the call.
        const Reply reply = m_pool.run({QByteArrayLiteral("PING")}, reason);
        if (!reply)
            return false;
        if (reply->type == REDIS_REPLY_ERROR) {
            reason = QStringLiteral("the server refused the command: %1")
                         .arg(QString::fromUtf8(reply->str, int(reply->len)));
            return false;
        }
        return true;
    }

    // The script's reply, or null once the failure is kept.
    Reply runScript(const Script& script, const QList<QByteArray>& keys, const QList<QByteArray>& arguments)
    {
        // buildScripts leaves the text empty when a resource could not be read, so this test stops
        // the call before anything is sent.
        if (script.text.isEmpty()) {
            fail(QStringLiteral("the script is missing from the module"));
            return {};
        }
        // The server takes the number of keys from the command, so a wrong count would shift
        // values between the script's keys and arguments. AddExtractedFile needs 2 keys, for
        // example, and is refused here with 1.
        if (keys.size() != script.keyCount) {
            invalid(key::keys(), QStringLiteral("%1 keys are required").arg(script.keyCount));
            return {};
        }
        QString error;
        return checked(m_scripts.run(m_pool, script, keys, arguments, error), error);
    }

    // Returns the answer itself so a converter can end with it. The command has already run by
    // then, so this failure does not mean that the server's data is unchanged.
    QVariantMap unexpected()
    {
        fail(QStringLiteral("unexpected reply of the server"));
        return m_failure;
    }

private:
    // QVariantMap::value gives an invalid QVariant for an unknown name, so an absent input and one
    // present without a value are refused alike.
    bool present(const QString& name, const QVariant& given)
    {
        if (given.isValid())
            return true;
        m_failure = failure(rc::InvalidInput, QStringLiteral("Missing input \"%1\" of method %2 of the shared cache")
                                                  .arg(name, QString::number(m_mid)));
        return false;
    }

    // The result is always false, so a reader can record the failure and report it in one
    // statement.
    bool invalid(const QString& name, const QString& reason)
    {
        m_failure = failure(rc::InvalidInput, QStringLiteral("Invalid input \"%1\" of method %2 of the shared cache: %3")
                                                  .arg(name, QString::number(m_mid), reason));
        return false;
    }

    // The reply, or null once a missing one (error says why) or an error
    // reply is kept as the failure.
    Reply checked(Reply reply, const QString& error)
    {
        if (!reply) {
            fail(error);
            return {};
        }
        // The error text is copied into the failure before the reply, owned by this function, is
        // freed on return.
        if (reply->type == REDIS_REPLY_ERROR) {
            fail(QString::fromUtf8(reply->str, int(reply->len)));
            return {};
        }
        return reply;
    }

    // Trouble with the server, the connection or a script gets rc::Failed, while a refused input
    // gets rc::InvalidInput.
    void fail(const QString& reason)
    {
        m_failure = failure(rc::Failed, QStringLiteral("Method %1 of the shared cache failed: %2")
                                            .arg(QString::number(m_mid), reason));
    }

    const int m_mid;
    const QVariantMap m_input;
    ConnectionPool& m_pool;
    ScriptRunner& m_scripts;
    QVariantMap m_failure;
};

// A reply that holds a list of texts.
QVariantMap textList(Call& call, const redisReply* reply)
{
    if (reply->type != REDIS_REPLY_ARRAY)
        return call.unexpected();
    QVariantList values;
    values.reserve(int(reply->elements));
    for (size_t i = 0; i < reply->elements; ++i) {
        QString text;
        // One element without a single value, such as a nested list, fails the whole answer; a
        // partial list is not returned.
        if (!replyText(reply->element[i], text))
            return call.unexpected();
        values.append(text);
    }
    return results(values);
}

// The number is answered as decimal text, so a reply of 5 gives "5".
QVariantMap integerResult(Call& call, const redisReply* reply)
{
    if (reply->type != REDIS_REPLY_INTEGER)
        return call.unexpected();
    return results(QString::number(reply->integer));
}

QVariantMap getFields(Call& call)
{
    QByteArray key;
    QList<QByteArray> fields;
    if (!call.text(key::key(), key) || !call.list(key::fields(), fields))
        return call.failed();
    // The server rejects HMGET without a field, so an empty request is answered here with the
    // empty list.
    if (fields.isEmpty())
        return results(QVariantList());
    // HMGET answers in the order asked, one element for each field, so positions match the input:
    // for a, b, c with b missing the results are a's value, an empty text and c's value.
    const Reply reply = call.run(QList<QByteArray>{QByteArrayLiteral("HMGET"), key} + fields);
    return reply ? textList(call, reply.get()) : call.failed();
}

QVariantMap setFields(Call& call)
{
    QByteArray key;
    QList<QByteArray> pairs;
    if (!call.text(key::key(), key) || !call.fieldValues(key::value(), pairs))
        return call.failed();
    // HSET needs at least one pair. With none the call succeeds without touching the server, and a
    // key that does not exist is not created.
    if (pairs.isEmpty())
        return success();
    // The reply is only tested for null; the server's count of newly added fields is not passed
    // on.
    return call.run(QList<QByteArray>{QByteArrayLiteral("HSET"), key} + pairs) ? success() : call.failed();
}

QVariantMap deleteKeys(Call& call)
{
    QList<QByteArray> keys;
    if (!call.list(key::keys(), keys))
        return call.failed();
    // DEL needs at least one key; the text "0" has the same form integerResult gives for a real
    // reply.
    if (keys.isEmpty())
        return results(QStringLiteral("0"));
    const Reply reply = call.run(QList<QByteArray>{QByteArrayLiteral("DEL")} + keys);
    return reply ? integerResult(call, reply.get()) : call.failed();
}

QVariantMap expireKey(Call& call)
{
    QByteArray key;
    qint64 timeout = 0;
    if (!call.text(key::key(), key) || !call.seconds(key::timeout(), timeout))
        return call.failed();
    // A timeout of 0 removes the key at once, and a positive one starts its countdown in seconds.
    const QList<QByteArray> command = timeout == 0
        ? QList<QByteArray>{QByteArrayLiteral("DEL"), key}
        : QList<QByteArray>{QByteArrayLiteral("EXPIRE"), key, QByteArray::number(timeout)};
    // EXPIRE answers 0 for a key that does not exist, and that still counts as success because the
    // number is not looked at.
    return call.run(command) ? success() : call.failed();
}

QVariantMap getAllFields(Call& call)
{
    QByteArray key;
    if (!call.text(key::key(), key))
        return call.failed();
    const Reply reply = call.run({QByteArrayLiteral("HGETALL"), key});
    if (!reply)
        return call.failed();
    // The reply alternates field and value, and the loop reads element i + 1, so an odd length
    // would run past the end of the array.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements % 2 != 0)
        return call.unexpected();
    // HGETALL answers an empty array for a key that does not exist, which gives an empty map and
    // not a failure.
    QVariantMap fields;
    for (size_t i = 0; i < reply->elements; i += 2) {
        QString field;
        QString value;
        if (!replyText(reply->element[i], field) || !replyText(reply->element[i + 1], value))
            return call.unexpected();
        fields.insert(field, value);
    }
    return results(fields);
}

QVariantMap deleteFields(Call& call)
{
    QByteArray key;
    QList<QByteArray> fields;
    if (!call.text(key::key(), key) || !call.list(key::fields(), fields))
        return call.failed();
    if (fields.isEmpty())
        return success();
    return call.run(QList<QByteArray>{QByteArrayLiteral("HDEL"), key} + fields) ? success() : call.failed();
}

QVariantMap incrementField(Call& call)
{
    QByteArray key;
    QByteArray field;
    qint64 increment = 0;
    // The chain stops at the first input that fails, so the error names the key before the field
    // and the field before the increment.
    if (!call.text(key::key(), key) || !call.text(key::field(), field) || !call.integer(key::increment(), increment))
        return call.failed();
    // HINCRBY changes the value on the server in one step, so concurrent callers lose no
    // increment. A field that does not exist counts from 0, and a negative increment subtracts;
    // the answer is the new value.
    const Reply reply = call.run({QByteArrayLiteral("HINCRBY"), key, field, QByteArray::number(increment)});
    return reply ? integerResult(call, reply.get()) : call.failed();
}

// SADD or SREM.
QVariantMap changeMembers(Call& call, const QByteArray& command)
{
    QByteArray key;
    QList<QByteArray> members;
    if (!call.text(key::key(), key) || !call.list(key::members(), members))
        return call.failed();
    // Both commands need at least one member, so an empty list succeeds without a command.
    if (members.isEmpty())
        return success();
    return call.run(QList<QByteArray>{command, key} + members) ? success() : call.failed();
}

QVariantMap addMembers(Call& call)
{
    return changeMembers(call, QByteArrayLiteral("SADD"));
}

QVariantMap removeMembers(Call& call)
{
    return changeMembers(call, QByteArrayLiteral("SREM"));
}

QVariantMap getMembers(Call& call)
{
    QByteArray key;
    if (!call.text(key::key(), key))
        return call.failed();
    // A Redis set has no order, so callers cannot rely on the sequence of the texts.
    const Reply reply = call.run({QByteArrayLiteral("SMEMBERS"), key});
    return reply ? textList(call, reply.get()) : call.failed();
}

QVariantMap setText(Call& call)
{
    QByteArray key;
    QByteArray value;
    qint64 timeout = 0;
    // The value is required and checked even when the timeout is 0 and it will not be stored.
    if (!call.text(key::key(), key) || !call.text(key::value(), value) || !call.seconds(key::timeout(), timeout))
        return call.failed();
    // SET with EX stores the text and its expiry in one command, so the key never exists without
    // its time limit. The server rejects an expiry of 0, and that case becomes DEL.
    const QList<QByteArray> command = timeout == 0
        ? QList<QByteArray>{QByteArrayLiteral("DEL"), key}
        : QList<QByteArray>{QByteArrayLiteral("SET"), key, value, QByteArrayLiteral("EX"), QByteArray::number(timeout)};
    return call.run(command) ? success() : call.failed();
}

QVariantMap getText(Call& call)
{
    QByteArray key;
    if (!call.text(key::key(), key))
        return call.failed();
    const Reply reply = call.run({QByteArrayLiteral("GET"), key});
    if (!reply)
        return call.failed();
    QString text;
    // replyText would also accept an integer or a status, which GET does not answer, so the type
    // is narrowed first.
    if ((reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_NIL) || !replyText(reply.get(), text))
        return call.unexpected();
    // A stored empty text gives an empty result with exited true; a key that does not exist gives
    // an empty result with exited false.
    return success({{key::results(), text}, {key::exited(), reply->type != REDIS_REPLY_NIL}});
}

// A script's answer: an integer as its decimal text, a text as it is, nil
// as the empty text, a list as a list of texts.
QVariantMap scriptResult(Call& call, const redisReply* reply)
{
    if (reply->type == REDIS_REPLY_ARRAY)
        return textList(call, reply);
    QString text;
    if (!replyText(reply, text))
        return call.unexpected();
    return results(text);
}

// The rc is Ok even when the server cannot be reached; the outcome is in the connected flag, with
// the reason beside it.
QVariantMap connectionState(Call& call)
{
    QString reason;
    const bool connected = call.answers(reason);
    return success({{key::connected(), connected}, {key::error(), connected ? QString() : reason}});
}

QVariantMap runScript(Call& call)
{
    // The pointer is used below without a null test, so only ids that scriptOf knows may be mapped
    // to this function in methods().
    const Script* script = scriptOf(call.mid());
    QList<QByteArray> keys;
    QList<QByteArray> arguments;
    // The arguments may be left out, but when the name is present its value must be a proper list.
    if (!call.list(key::keys(), keys) || (call.has(key::args()) && !call.list(key::args(), arguments)))
        return call.failed();
    const Reply reply = call.runScript(*script, keys, arguments);
    return reply ? scriptResult(call, reply.get()) : call.failed();
}

using Method = QVariantMap (*)(Call&);

// Built once, on first use, and then only read, so threads can look up methods without a lock. A
// new id needs an entry here; one without is answered as an unknown method.
const QHash<int, Method>& methods()
{
    static const QHash<int, Method> table{
        {mid::GetFields, getFields},
        {mid::SetFields, setFields},
        {mid::DeleteKeys, deleteKeys},
        {mid::ExpireKey, expireKey},
        {mid::GetAllFields, getAllFields},
        {mid::DeleteFields, deleteFields},
        {mid::IncrementField, incrementField},
        {mid::AddMembers, addMembers},
        {mid::GetMembers, getMembers},
        {mid::RemoveMembers, removeMembers},
        {mid::SetText, setText},
        {mid::GetText, getText},
        {mid::ConnectionState, connectionState},
        {mid::CheckArchiveLimits, runScript},
        {mid::AddExtractedFile, runScript},
        {mid::FoldExtractedFile, runScript},
        {mid::ChildrenCompleted, runScript},
        {mid::KeepExtractionDetails, runScript},
        {mid::LinkToBatch, runScript},
        {mid::FileDoneInBatch, runScript},
    };
    return table;
}

} // namespace

std::shared_ptr<CshrdModule> CshrdModule::create(const QVariantMap& setup, QVariantMap& result)
{
    ServerAddress server;
    server.host = setup.value(setting::host()).toString().toUtf8();
    if (server.host.isEmpty()) {
        result = failure(rc::InvalidSetting,
                         QStringLiteral("Invalid setting \"%1\" of the shared cache: a host name is required")
                             .arg(setting::host()));
        return {};
    }
    bool isNumber = false;
    server.port = setup.value(setting::port()).toInt(&isNumber);
    // A missing setting or a text that is no number leaves isNumber false; the range test then
    // refuses values such as 0 and 65536.
    if (!isNumber || server.port < 1 || server.port > 65535) {
        result = failure(rc::InvalidSetting,
                         QStringLiteral("Invalid setting \"%1\" of the shared cache: a port from 1 to 65535 is required")
                             .arg(setting::port()));
        return {};
    }
    // A missing password becomes the empty text, which means that no AUTH is sent.
    server.password = setup.value(setting::password()).toString().toUtf8();
    result = {{key::rc(), int(rc::Ok)}, {key::module(), moduleName()}};
    return std::make_shared<CshrdModule>(std::move(server));
}

CshrdModule::CshrdModule(ServerAddress server)
    : m_pool(std::move(server))
{
}

QVariantMap CshrdModule::invoke(const QVariantMap& message)
{
    const QVariant given = message.value(key::mid());
    bool isNumber = false;
    const int mid = given.toInt(&isNumber);
    // QHash::value returns a null pointer for an id not in the table, so an unknown id and one
    // that is no number take the same path.
    const Method method = isNumber ? methods().value(mid) : nullptr;
    if (!method)
        return failure(rc::UnknownMethod, QStringLiteral("unknown method %1").arg(given.toString()));
    // An input that is missing or not a map becomes an empty map, and a method that needs an input
    // then reports it as missing.
    Call call(mid, message.value(key::input()).toMap(), m_pool, m_scripts);
    return method(call);
}

void CshrdModule::shutdown()
{
    // Blocks until the commands in progress have ended; later commands get an error from the
    // closed pool.
    m_pool.close();
}

} // namespace tesk::cshrd
