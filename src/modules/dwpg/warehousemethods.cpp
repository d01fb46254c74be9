/*
 * Turns a method id and a loosely typed input into one parameterised statement over the hourly
 * aggregates, and runs it. checkMethod validates the input without touching the database and
 * yields a MethodCall, or fills refusal with a finished answer; runMethod takes that call to the
 * connection and wraps the rows. Most ids go through one table whose statements share the same
 * first four arguments, so an entry's SQL, declared arguments and input keys must agree by
 * position. The rule name list and the cleanup take no range and stand apart. Statements are built
 * once and never changed, which lets a MethodCall hold a bare pointer.
 */
#include "warehousemethods.h"

#include "modules/dbpg/boundcommand.h"
#include "statement.h"
#include "common/extension/dbpgwire.h"
#include "common/extension/dwpgwire.h"

#include <QtCore/QHash>

#include <optional>

namespace tesk::dwpg {

namespace {

using dbpg::ArgType;
using dbpg::isInteger;
using dbpg::CommandDefinition;
using dbpg::ResultShape;

// The filter every range method shares, over a table "t": $1 the first hour,
// $2 every instance, $3 this instance, $4 the rule name or NULL. The hour
// indexes of the tables serve it.
const QString RangeWhere = QStringLiteral(
    " WHERE t.hour >= $1 AND ($2 OR t.instance_id = $3) AND ($4::text IS NULL OR t.rule_name = $4::text) ");

// Declares $1 to $4 in the order RangeWhere reads them and puts a method's own arguments behind
// them, so the first extra is $5 and the second $6. Of the first four only the rule name may be
// NULL. rangeArgumentsOf fills the values in this same order, so the three must change together.
QList<dbpg::ArgumentSpec> rangeArguments(QList<dbpg::ArgumentSpec> extra = {})
{
    return QList<dbpg::ArgumentSpec>{{QStringLiteral("from"), ArgType::BigInt},
                                     {QStringLiteral("all"), ArgType::Bool},
                                     {QStringLiteral("instance"), ArgType::SmallInt},
                                     {QStringLiteral("rule_name"), ArgType::Text, true}}
        + extra;
}

// Sums of aggregate columns of warehouse.hourly_file; no row when the period holds none.
QString fileSums(const QStringList& columns)
{
    // The names are pasted into the SQL as identifiers, which cannot be bound as parameters. They
    // must therefore come from the constant lists in methods() and not from a caller's input.
    QStringList sums;
    for (const QString& column : columns)
        sums.append(QStringLiteral("COALESCE(sum(t.%1), 0)::bigint").arg(column));
    // An aggregate query without GROUP BY returns one row even over no input; the HAVING drops it.
    // An empty period thus gives no row, while a period whose counters are all 0 gives one row of
    // zeros. The output columns follow the order of the list.
    return QStringLiteral("SELECT ") + sums.join(QStringLiteral(", ")) + QStringLiteral(" FROM warehouse.hourly_file t")
        + RangeWhere + QStringLiteral("HAVING count(*) > 0");
}

// Files per class name of one kind of warehouse.hourly_class.
QString classCounts(int kind)
{
    // The kinds are those FoldClasses writes: 1 for the vulnerability verdict, 2 for the DLP
    // verdict. RangeWhere ends in a space, so a further condition can follow it directly, and
    // arg() applies to the second literal alone because a member call binds tighter than the plus.
    return QStringLiteral("SELECT t.name, sum(t.files)::bigint FROM warehouse.hourly_class t") + RangeWhere
        + QStringLiteral("AND t.kind = %1 GROUP BY t.name ORDER BY t.name").arg(kind);
}

// A duration's maximum, minimum and total over the period; the total as a double.
QString durationColumns(const QString& name)
{
    // Every %1 is replaced, so "wait" reads wait_max, wait_min and wait_total. Maximum and minimum
    // are NULL when no file of the period had a value, and COALESCE makes that 0; a minimum of 0
    // can therefore mean a measured zero or no measurement.
    return QStringLiteral("COALESCE(max(t.%1_max), 0)::bigint, COALESCE(min(t.%1_min), 0)::bigint, "
                          "COALESCE(sum(t.%1_total), 0)::float8")
        .arg(name);
}

// One entry of the method table: the statement with its argument list, and what rangeArgumentsOf
// needs to fill that list from an input map.
struct Method
{
    CommandDefinition command;
    // The input keys beyond the range's, in the order of the extra arguments.
    QStringList extraKeys;
    // Without "from" the method reads every hour.
    bool fromOptional = false;
};

// One row per hour, hour first.
const QString PerHour = QStringLiteral("GROUP BY t.hour ORDER BY t.hour");

// A ranking: count descending, then by name, at most "top" rows ($n; none: all).
QString ranked(const QString& name, int topArgument)
{
    // ORDER BY 2 names the second output column, so the SELECT in front must put the count second.
    // For "vendor_name" and argument 5 the text ends in "LIMIT $5", and PostgreSQL reads LIMIT
    // NULL as no limit, which is how a missing "top" returns every row. The name as second sort
    // key gives ties a fixed order, so the cut at the limit is repeatable.
    return QStringLiteral("GROUP BY t.%1 ORDER BY 2 DESC, t.%1 LIMIT $%2").arg(name).arg(topArgument);
}

// Closed batches as the range filter reads them: hour, instance and rule.
const QString ClosedBatches = QStringLiteral(
    "(SELECT b.instance_id, b.rule AS rule_name, b.blocked, "
    "COALESCE(NULLIF(b.start_time, 0), NULLIF(b.receive_data_timestamp, 0), b.upload_timestamp) / 3600000 AS hour "
    "FROM scan.batch b WHERE NOT b.open) t");

// Built on the first call and shared afterwards; the language runs the initialisation of a local
// static once even when several threads arrive together. The table must stay unmodified, because
// checkMethod hands out pointers to the commands inside it and a rehash could move them.
const QHash<int, Method>& methods()
{
    static const QHash<int, Method> table = [] {
        QHash<int, Method> map;
        // The extra arguments and the extra keys run in parallel: the first key supplies $5, the
        // second $6. An entry that lists them in different orders, or numbers its placeholders
        // otherwise, would bind a value to the wrong parameter.
        const auto add = [&map](int mid, QString sql, QList<dbpg::ArgumentSpec> extra = {},
                                QStringList extraKeys = {}, bool fromOptional = false) {
            map.insert(mid, Method{CommandDefinition{QStringLiteral("warehouse method %1").arg(mid), std::move(sql),
                                                     rangeArguments(std::move(extra)), ResultShape::Rows},
                                   std::move(extraKeys), fromOptional});
        };
        // Nullable, so that a ranking accepts an input without "top" and then returns all its
        // rows.
        const dbpg::ArgumentSpec top{QStringLiteral("top"), ArgType::BigInt, true};
        // As in the other methods with one row per hour, an hour without matching aggregates is
        // absent from the rows; it is not reported as 0.
        add(method::RangedDlpHit,
            QStringLiteral("SELECT t.hour, sum(t.dlp_ssn)::bigint, sum(t.dlp_ccn)::bigint, "
                           "sum(t.dlp_regex + t.dlp_ipv4 + t.dlp_other)::bigint FROM warehouse.hourly_file t")
                + RangeWhere + PerHour);
        add(method::RangedConverted,
            QStringLiteral("SELECT t.hour, sum(t.converted)::bigint FROM warehouse.hourly_verdict t") + RangeWhere
                + PerHour);
        // A missing "is_blocked" is bound as NULL and switches the condition off, so blocked and
        // allowed files are counted together. The casts give the parameter a type where it only
        // meets IS NULL.
        add(method::RangedVerdict,
            QStringLiteral("SELECT t.hour, t.verdict, sum(t.files)::bigint FROM warehouse.hourly_verdict t") + RangeWhere
                + QStringLiteral("AND ($5::boolean IS NULL OR t.blocked = $5::boolean) "
                                 "GROUP BY t.hour, t.verdict ORDER BY t.hour, t.verdict"),
            {{QStringLiteral("is_blocked"), ArgType::Bool, true}}, {key::isBlocked()});
        // The second sum cannot go below zero, because FoldVerdicts counts the converted files as
        // a subset of the files of the same row.
        add(method::RangedAllowedConverted,
            QStringLiteral("SELECT t.hour, sum(t.converted)::bigint, sum(t.files - t.converted)::bigint "
                           "FROM warehouse.hourly_verdict t")
                + RangeWhere + QStringLiteral("AND NOT t.blocked ") + PerHour);
        add(method::RangedVulnerability,
            QStringLiteral("SELECT t.hour, sum(t.vul_critical + t.vul_important + t.vul_moderate + t.vul_low "
                           "+ t.vul_unknown)::bigint FROM warehouse.hourly_file t")
                + RangeWhere + PerHour);
        // The flag as 1 or 0: the core reads only the text "1" as blocked.
        add(method::RangedBatch,
            QStringLiteral("SELECT t.hour, t.blocked::integer, count(*)::bigint FROM ") + ClosedBatches + RangeWhere
                + QStringLiteral("GROUP BY t.hour, t.blocked ORDER BY t.hour, t.blocked"));
        // A filtered sum is NULL, not 0, for an hour in which nothing was blocked; COALESCE keeps
        // the third column a number.
        add(method::RangedSubmitted,
            QStringLiteral("SELECT t.hour, sum(t.files)::bigint, COALESCE(sum(t.files) FILTER (WHERE t.blocked), 0)::bigint "
                           "FROM warehouse.hourly_verdict t")
                + RangeWhere + PerHour);
        add(method::RangedDlp,
            QStringLiteral("SELECT t.hour, sum(t.dlp_files)::bigint FROM warehouse.hourly_file t") + RangeWhere + PerHour);
        // "is_blocked" is $5 and "top" is $6, which is the 6 given to ranked(). "is_blocked" is
        // not nullable, so an input without it is refused, whereas "from" may be missing here and
        // the ranking then covers every hour.
        add(method::TopFileType,
            QStringLiteral("SELECT t.description, sum(t.files)::bigint, sum(t.total_size)::bigint "
                           "FROM warehouse.hourly_filetype t")
                + RangeWhere + QStringLiteral("AND t.blocked = $5 ") + ranked(QStringLiteral("description"), 6),
            {{QStringLiteral("is_blocked"), ArgType::Bool}, top}, {key::isBlocked(), key::top()}, true);
        // The table holds separate rows for each verdict and blocked flag; grouping by the
        // description alone adds them up again. With no "verdict" in the input all verdicts go
        // into the ranking.
        add(method::TopFileTypeByVerdict,
            QStringLiteral("SELECT t.description, sum(t.files)::bigint, sum(t.total_size)::bigint "
                           "FROM warehouse.hourly_filetype t")
                + RangeWhere + QStringLiteral("AND ($5::integer IS NULL OR t.verdict = $5::integer) ")
                + ranked(QStringLiteral("description"), 6),
            {{QStringLiteral("verdict"), ArgType::Int, true}, top}, {key::verdict(), key::top()}, true);
        // The only extra argument is "top", hence $5. A file signed by two vendors counts once for
        // each, so these counts can add up to more than the number of files.
        add(method::TopVendor,
            QStringLiteral("SELECT t.vendor_name, sum(t.files)::bigint FROM warehouse.hourly_vendor t") + RangeWhere
                + ranked(QStringLiteral("vendor_name"), 5),
            {top}, {key::top()}, true);
        add(method::TotalDlpHit, fileSums({QStringLiteral("dlp_ssn"), QStringLiteral("dlp_ccn"),
                                           QStringLiteral("dlp_regex"), QStringLiteral("dlp_ipv4"),
                                           QStringLiteral("dlp_other")}));
        add(method::TotalVulnerability, classCounts(1));
        add(method::TotalCdrAction, fileSums({QStringLiteral("cdr_ok"), QStringLiteral("cdr_failed"),
                                              QStringLiteral("cdr_timeout"), QStringLiteral("cdr_partially"),
                                              QStringLiteral("cdr_skipped")}));
        // There is no HAVING here, unlike in fileSums, so an empty period answers with one row of
        // zeros and not with no row.
        add(method::TotalBlocked,
            QStringLiteral("SELECT COALESCE(sum(t.files), 0)::bigint, COALESCE(sum(t.total_size), 0)::bigint "
                           "FROM warehouse.hourly_verdict t")
                + RangeWhere + QStringLiteral("AND t.blocked = $5"),
            {{QStringLiteral("is_blocked"), ArgType::Bool}}, {key::isBlocked()});
        add(method::TotalScanned,
            QStringLiteral("SELECT COALESCE(sum(t.files), 0)::bigint, COALESCE(sum(t.total_size), 0)::bigint "
                           "FROM warehouse.hourly_verdict t")
                + RangeWhere + QStringLiteral("AND ($5::integer IS NULL OR t.verdict = $5::integer)"),
            {{QStringLiteral("verdict"), ArgType::Int, true}}, {key::verdict()});
        add(method::TotalFileBlocked,
            QStringLiteral("SELECT t.verdict, sum(t.files)::bigint FROM warehouse.hourly_verdict t") + RangeWhere
                + QStringLiteral("AND t.blocked = $5 GROUP BY t.verdict ORDER BY t.verdict"),
            {{QStringLiteral("is_blocked"), ArgType::Bool}}, {key::isBlocked()});
        add(method::TotalVerdict,
            QStringLiteral("SELECT t.verdict, sum(t.files)::bigint FROM warehouse.hourly_verdict t") + RangeWhere
                + QStringLiteral("GROUP BY t.verdict ORDER BY t.verdict"));
        add(method::TotalVulnerabilityAssessment,
            fileSums({QStringLiteral("vul_critical"), QStringLiteral("vul_important"), QStringLiteral("vul_moderate"),
                      QStringLiteral("vul_low"), QStringLiteral("vul_unknown")}));
        // Gives 20 columns: maximum, minimum and total of five durations, then the total size,
        // then the counts for wait, hash and child, then the files. Totals travel with their
        // counts so that the reader can form averages: a wait total of 900 over a wait count of 3
        // is 300. The queue time needs no count of its own, because the refresh computes a value
        // for each file.
        add(method::ActivePerformance,
            QStringLiteral("SELECT ")
                + QStringList{durationColumns(QStringLiteral("processing")), durationColumns(QStringLiteral("wait")),
                              durationColumns(QStringLiteral("queue")), durationColumns(QStringLiteral("hash")),
                              durationColumns(QStringLiteral("child"))}
                      .join(QStringLiteral(", "))
                + QStringLiteral(", COALESCE(sum(t.total_size), 0)::bigint, COALESCE(sum(t.wait_count), 0)::float8, "
                                 "COALESCE(sum(t.hash_count), 0)::float8, COALESCE(sum(t.child_count), 0)::float8, "
                                 "COALESCE(sum(t.files), 0)::float8 FROM warehouse.hourly_file t")
                + RangeWhere + QStringLiteral("HAVING count(*) > 0"));
        // avg over the engine's results, avg_all over every file of the period.
        add(method::EngineProcessingTime,
            QStringLiteral("SELECT t.engine_name, COALESCE(max(t.time_max), 0)::bigint, "
                           "COALESCE(min(t.time_min), 0)::bigint, "
                           "round(sum(t.time_total)::numeric / NULLIF(sum(t.results), 0))::bigint, "
                           "COALESCE(round(sum(t.time_total)::numeric / NULLIF((SELECT sum(t.files) "
                           "FROM warehouse.hourly_file t")
                + RangeWhere
                + QStringLiteral("), 0)), 0)::bigint FROM warehouse.hourly_engine t") + RangeWhere
                + QStringLiteral("GROUP BY t.engine_name ORDER BY t.engine_name"));
        add(method::TotalDlpVerdict, classCounts(2));
        return map;
    }();
    return table;
}

// Covers every instance and every hour. The empty rule name is left out, which fits the range
// methods: they read an empty "rule_name" as no filter, so it could not be selected there.
const CommandDefinition RuleNames{QStringLiteral("warehouse method 101"),
                                  QStringLiteral("SELECT DISTINCT rule_name FROM warehouse.hourly_file "
                                                 "WHERE rule_name <> '' ORDER BY rule_name"),
                                  {},
                                  ResultShape::Rows};


// Deletes the aggregates of the $2 oldest hours before hour $1 from every
// table; one statement, so one transaction. Answers the hours it deleted.
const CommandDefinition Cleanup{
    QStringLiteral("warehouse method 20001"),
    QStringLiteral("WITH cut AS (SELECT hour FROM ("
                   "SELECT hour FROM warehouse.hourly_file WHERE hour < $1 UNION "
                   "SELECT hour FROM warehouse.hourly_verdict WHERE hour < $1 UNION "
                   "SELECT hour FROM warehouse.hourly_class WHERE hour < $1 UNION "
                   "SELECT hour FROM warehouse.hourly_engine WHERE hour < $1 UNION "
                   "SELECT hour FROM warehouse.hourly_filetype WHERE hour < $1 UNION "
                   "SELECT hour FROM warehouse.hourly_vendor WHERE hour < $1) h ORDER BY hour LIMIT $2), "
                   "f AS (DELETE FROM warehouse.hourly_file t USING cut WHERE t.hour = cut.hour), "
                   "v AS (DELETE FROM warehouse.hourly_verdict t USING cut WHERE t.hour = cut.hour), "
                   "c AS (DELETE FROM warehouse.hourly_class t USING cut WHERE t.hour = cut.hour), "
                   "e AS (DELETE FROM warehouse.hourly_engine t USING cut WHERE t.hour = cut.hour), "
                   "ft AS (DELETE FROM warehouse.hourly_filetype t USING cut WHERE t.hour = cut.hour), "
                   "fv AS (DELETE FROM warehouse.hourly_vendor t USING cut WHERE t.hour = cut.hour) "
                   "SELECT hour FROM cut ORDER BY hour"),
    {{QStringLiteral("before_hour"), ArgType::BigInt}, {QStringLiteral("limit"), ArgType::BigInt}},
    ResultShape::Rows};

// Must equal the divisor 3600000 in the SQL that computes the hour column; otherwise the cleanup
// would compare indexes of different units.
constexpr qint64 MsPerHour = 3600000;


QString invalidInput(const QString& name, const QString& expected)
{
    return QStringLiteral("dwpg: the input \"%1\" must be %2").arg(name, expected);
}

// The method's arguments from its input map, in declared order; the failure text otherwise.
std::optional<QVariantList> rangeArgumentsOf(const QVariantMap& input, int ownInstance, const Method& method,
                                             QString* failure)
{
    // The value is an hour index and is compared with t.hour as it stands, not converted from
    // milliseconds. The default for an optional "from" is the smallest 64-bit number, so hour >=
    // $1 holds for every row.
    const QVariant from = input.value(key::from(), method.fromOptional ? QVariant(qint64(INT64_MIN)) : QVariant());
    // An unsigned value above the signed maximum would turn negative in toLongLong():
    // 18446744073709551615 would become -1 and quietly widen the range. It is refused before the
    // conversion.
    if (!isInteger(from) || (from.typeId() == QMetaType::ULongLong && from.toULongLong() > quint64(INT64_MAX))) {
        *failure = invalidInput(key::from(), QStringLiteral("an integer"));
        return std::nullopt;
    }
    // A missing "view" counts as the empty text, which reads every instance just as "all" does;
    // only "own" narrows the range. The type is tested as well, because toString() would also
    // accept a number.
    const QVariant view = input.value(key::view(), QString());
    const QString viewText = view.toString();
    if (view.typeId() != QMetaType::QString
        || (!viewText.isEmpty() && viewText != view::all() && viewText != view::own())) {
        *failure = invalidInput(key::view(), QStringLiteral("one of \"\", \"all\" and \"own\""));
        return std::nullopt;
    }
    // Stays an invalid variant, which stands for NULL and so for every rule, when the key is
    // missing or its text is empty.
    QVariant rule;
    if (input.contains(key::ruleName())) {
        rule = input.value(key::ruleName());
        if (rule.typeId() != QMetaType::QString) {
            *failure = invalidInput(key::ruleName(), QStringLiteral("a text"));
            return std::nullopt;
        }
        if (rule.toString().isEmpty())
            rule = QVariant();
    }
    // "top", "is_blocked" and "verdict" are checked whenever the input holds them, even for a
    // method that takes none of them, so a malformed value is refused and not ignored. A value
    // that is well formed but unused has no effect.
    if (input.contains(key::top())) {
        const QVariant top = input.value(key::top());
        if (!isInteger(top) || top.toLongLong() < 1 || top.toLongLong() > 100) {
            *failure = invalidInput(key::top(), QStringLiteral("an integer from 1 to 100"));
            return std::nullopt;
        }
    }
    for (const QString& name : {key::isBlocked(), key::verdict()}) {
        if (!input.contains(name))
            continue;
        const QVariant value = input.value(name);
        // A verdict must fit 32 bits because its argument is declared as Int: 2147483647 passes
        // and 2147483648 is refused here, with the input's name in the answer, before it reaches
        // the binding.
        const bool fits = name == key::isBlocked() ? value.typeId() == QMetaType::Bool
                                                   : isInteger(value) && value.toLongLong() >= INT32_MIN
                                                         && value.toLongLong() <= INT32_MAX;
        if (!fits) {
            *failure = invalidInput(name, name == key::isBlocked() ? QStringLiteral("a boolean")
                                                                   : QStringLiteral("an integer"));
            return std::nullopt;
        }
    }
    // The order is that of rangeArguments(). From 480000 with view "own" on instance 3 gives
    // {480000, false, 3, rule}; with "all" the second value is true and the SQL no longer depends
    // on the third.
    QVariantList arguments{from.toLongLong(), viewText != view::own(), ownInstance, rule};
    // The size of the list is the index of the next parameter, 4 for the first extra and 5 for the
    // second. For TopFileType, index 4 is "is_blocked" and required, while index 5 is "top" and
    // nullable, so a missing "top" appends an invalid variant and keeps the positions aligned.
    for (const QString& name : method.extraKeys) {
        // A nullable argument takes a missing key as NULL.
        const bool required = !method.command.arguments.value(arguments.size()).nullable;
        // The fixed wording fits because "is_blocked" is the only extra argument in the table that
        // is not nullable. A required extra of another type needs its own text here.
        if (required && !input.contains(name)) {
            *failure = invalidInput(name, QStringLiteral("a boolean"));
            return std::nullopt;
        }
        arguments.append(input.value(name));
    }
    return arguments;
}

// 20001: {"start_msec": an integer, "limit": an integer of 1 or more}.
std::optional<MethodCall> cleanupCall(const QVariant& input, QVariantMap* refusal)
{
    // toMap() gives an empty map for any input that is not convertible, so the look-ups may come
    // before the type test. That test is the first in the chain, so such an input is reported as
    // "input" and not as a missing "start_msec".
    const QVariantMap map = input.toMap();
    const QVariant start = map.value(key::startMsec());
    const QVariant limit = map.value(key::limit());
    QString failure;
    if (input.typeId() != QMetaType::QVariantMap)
        failure = invalidInput(key::input(), QStringLiteral("a map"));
    else if (!isInteger(start) || (start.typeId() == QMetaType::ULongLong && start.toULongLong() > quint64(INT64_MAX)))
        failure = invalidInput(key::startMsec(), QStringLiteral("an integer"));
    else if (!isInteger(limit) || limit.toLongLong() < 1 || limit.toLongLong() > INT32_MAX
             || (limit.typeId() == QMetaType::ULongLong && limit.toULongLong() > quint64(INT32_MAX)))
        failure = invalidInput(key::limit(), QStringLiteral("an integer from 1 to 2147483647"));
    if (!failure.isEmpty()) {
        *refusal = failureAnswer(rc::BadInput, failure);
        return std::nullopt;
    }
    // The hour that holds the point, also before the epoch.
    const qint64 msec = start.toLongLong();
    // Division truncates toward zero, so a negative remainder takes one more off to round down.
    // 7200001 gives hour 2; -1 gives 0 with remainder -1 and so hour -1; -3600000 divides evenly
    // and stays at -1.
    const qint64 hour = msec / MsPerHour - (msec % MsPerHour < 0 ? 1 : 0);
    // The statement deletes hours below this one, so the hour that holds the given point is kept
    // whole.
    return MethodCall{&Cleanup, {hour, limit.toLongLong()}};
}

// A failed binding leaves its answer in the same form as a failed statement, so one test of the
// code covers both. A success carries "rc" and "output" but no "error" key.
QVariantMap run(dbpg::PgConnection& connection, const CommandDefinition& definition, const QVariantList& arguments)
{
    QVariantMap failure;
    const std::optional<dbpg::BoundCommand> bound = dbpg::BoundCommand::bind(definition, arguments, &failure);
    const QVariantMap answer = bound ? bound->run(connection) : failure;
    if (dbpg::answerCode(answer) < 0)
        return failureAnswer(rc::DatabaseError, QStringLiteral("dwpg: ") + dbpg::answerError(answer));
    return {{key::rc(), int(rc::Ok)}, {key::output(), dbpg::answerResults(answer).toList()}};
}

} // namespace

QVariantMap failureAnswer(qint16 code, const QString& error)
{
    // The code is widened to int so that "rc" has the same variant type here as in the success
    // answer of run().
    return {{key::rc(), int(code)}, {key::output(), QVariantList()}, {key::error(), error}};
}

// The two methods with an input form of their own are settled first; all other ids are looked up
// in the table. refusal is written only when nothing is returned, so on success the caller finds
// it as it was.
std::optional<MethodCall> checkMethod(int ownInstance, int mid, const QVariant& input, QVariantMap* refusal)
{
    if (mid == method::RuleNames) {
        // The core asks for the column by name; no other column is kept.
        const bool isList = input.typeId() == QMetaType::QVariantList || input.typeId() == QMetaType::QStringList;
        // toList() converts a string list item by item, so both list types compare equal to the
        // expected single name. An empty list or one with a second column is refused.
        if (!isList || input.toList() != QVariantList{key::ruleName()}) {
            *refusal = failureAnswer(rc::BadInput, invalidInput(key::input(), QStringLiteral("the list [\"rule_name\"]")));
            return std::nullopt;
        }
        return MethodCall{&RuleNames, {}};
    }
    if (mid == method::Cleanup)
        return cleanupCall(input, refusal);
    const auto found = methods().constFind(mid);
    if (found == methods().cend()) {
        *refusal = failureAnswer(rc::UnknownMethod, QStringLiteral("dwpg: unknown method %1").arg(mid));
        return std::nullopt;
    }
    if (input.typeId() != QMetaType::QVariantMap) {
        *refusal = failureAnswer(rc::BadInput, invalidInput(key::input(), QStringLiteral("a map")));
        return std::nullopt;
    }
    QString failure;
    std::optional<QVariantList> arguments = rangeArgumentsOf(input.toMap(), ownInstance, found.value(), &failure);
    if (!arguments) {
        *refusal = failureAnswer(rc::BadInput, failure);
        return std::nullopt;
    }
    // The pointer leads into the static table and not to a copy, so it stays valid after this
    // function returns.
    return MethodCall{&found->command, std::move(*arguments)};
}

// The call must come from checkMethod: the pointer is followed without a test, and a default
// MethodCall holds null.
QVariantMap runMethod(dbpg::PgConnection& connection, const MethodCall& call)
{
    return run(connection, *call.command, call.arguments);
}

} // namespace tesk::dwpg
