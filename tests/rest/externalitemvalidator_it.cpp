// The external scanner and action validators as the configuration store runs
// them: stored items in the real database, items added and changed through
// the store.

#include "rest/baseconfig.h"
#include "rest/configdb.h"

#include "common/foundation/exception.h"
#include "support/dbpgmodule.h"
#include "support/externalitemvalidators.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace externalitemvalidator_it {

using tesk::rest::ConfigDb;

namespace {

struct List
{
    std::string name;
    QString path;
    QString table;
    QString notFound;
};

const List SCANNERS{"scanners", tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH, QStringLiteral("setup.shared_external_scanner"),
                    QStringLiteral("External scanner is not found")};
const List ACTIONS{"actions", tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH, QStringLiteral("setup.shared_external_action"),
                   QStringLiteral("External action is not found")};

struct Stored
{
    int id;
    QString name;
    QString command;
};

enum class Write { Add, Change };

struct Row
{
    std::string name;
    QList<Stored> stored;
    Write write;
    // The item as a client sends it; "LIST" stands for the path's list key.
    const char* item;
    // Empty: accepted.
    QString error;
    // The item names no stored item: 400 with the list's not-found text.
    bool notFound = false;
};

// Stored ids start above the identity the database gives a new item (1).
const Stored ONE{5, QStringLiteral("one"), QStringLiteral("/bin/one")};
const Stored TWO{7, QStringLiteral("two"), QStringLiteral("/bin/two")};

const Row ROWS[] = {
    {"an empty list accepts a new item", {}, Write::Add, R"({"name": "one", "command": "/bin/one"})", {}},
    {"a used name", {ONE}, Write::Add, R"({"name": "one", "command": "/bin/other"})",
     QStringLiteral("name is duplicated: one")},
    {"a name and a command used by two items give the name", {ONE, TWO}, Write::Add,
     R"({"name": "one", "command": "/bin/two"})", QStringLiteral("name is duplicated: one")},
    {"a used command", {ONE}, Write::Add, R"({"name": "uno", "command": "/bin/one"})",
     QStringLiteral("command is duplicated: /bin/one")},
    {"names differing in case do not clash", {ONE}, Write::Add, R"({"name": "ONE", "command": "/bin/ONE"})", {}},
    {"sixteen ASCII characters", {}, Write::Add, R"({"name": "abcdefghijklmnop", "command": "c"})", {}},
    {"seventeen characters", {}, Write::Add, R"({"name": "abcdefghijklmnopq", "command": "c"})",
     QStringLiteral("name's lenght must be less than 16 letters")},
    {"an accented letter", {}, Write::Add, R"({"name": "caf\u00e9", "command": "c"})",
     QStringLiteral("name cannot contains non-unicode charater")},
    {"an empty name and command nobody uses", {ONE}, Write::Add, R"({"name": "", "command": ""})", {}},
    {"an empty name another item has", {{5, QString(), QStringLiteral("/bin/one")}}, Write::Add,
     R"({"name": "", "command": "c"})", QStringLiteral("name is duplicated: ")},
    {"a number as name is its text", {}, Write::Add, R"({"name": 123, "command": "/bin/n"})", {}},
    {"a key beside name and command", {}, Write::Add, R"({"name": "one", "command": "c", "timeout": 5})",
     QStringLiteral("Invalid key: timeout")},
    {"the keys come before the name", {}, Write::Add, R"({"zzz": 1})", QStringLiteral("Invalid key: zzz")},
    {"of two keys the first in order", {}, Write::Add, R"({"name": "a", "command": "c", "zeta": 1, "alpha": 2})",
     QStringLiteral("Invalid key: alpha")},
    {"a name that is a list", {}, Write::Add, R"({"name": ["a"], "command": "c"})",
     QStringLiteral("Invalid value: name")},
    {"no name", {}, Write::Add, R"({"command": "c"})", QStringLiteral("Invalid value: name")},
    {"no command", {}, Write::Add, R"({"name": "a"})", QStringLiteral("Invalid value: command")},
    {"an item named id", {}, Write::Add, R"({"name": "id", "command": "c"})", QStringLiteral("Invalid value: name")},
    {"a change named id", {ONE}, Write::Change, R"({"id": "5", "name": "id", "command": "/bin/one"})",
     QStringLiteral("Invalid value: name")},
    {"a change keeping its own name and command", {ONE, TWO}, Write::Change,
     R"({"id": "5", "name": "one", "command": "/bin/one"})", {}},
    {"the id is matched as text", {ONE}, Write::Change, R"({"id": 5, "name": "uno", "command": "/bin/one"})", {}},
    {"an id of another text is unknown", {ONE}, Write::Change, R"({"id": "05", "name": "uno", "command": "c"})", {},
     true},
    {"an unknown id", {ONE}, Write::Change, R"({"id": "6", "name": "uno", "command": "c"})", {}, true},
    {"an id on an empty list", {}, Write::Change, R"({"id": "1", "name": "a", "command": "c"})", {}, true},
    {"a change to another items name", {ONE, TWO}, Write::Change, R"({"id": "7", "name": "one", "command": "/bin/two"})",
     QStringLiteral("name is duplicated: one")},
    {"the whole stored object", {ONE}, Write::Change, R"({"LIST": []})", QStringLiteral("Invalid key: LIST")},
    // An added item is numbered anew: naming a stored item gives it no right
    // to that item's name or command.
    {"an added item with a stored items id and name", {ONE}, Write::Add,
     R"({"id": "5", "name": "one", "command": "/bin/one"})", QStringLiteral("name is duplicated: one")},
    {"an added item with a stored items id and a new name", {ONE}, Write::Add,
     R"({"id": "5", "name": "two", "command": "/bin/two"})", {}},
    {"an added item with an unknown id", {ONE}, Write::Add, R"({"id": "6", "name": "two", "command": "/bin/two"})", {},
     true},
};

struct Case
{
    std::string name;
    List list;
    Row row;
};

// A failure names the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const List& list : {SCANNERS, ACTIONS}) {
        for (const Row& row : ROWS)
            all.push_back({list.name + " " + row.name, list, row});
    }
    return all;
}

QString quoted(const QString& text)
{
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

class ExternalItemValidatorIT : public testsupport::DbpgSuite<ExternalItemValidatorIT>,
                                public testing::WithParamInterface<Case>
{
public:
    static constexpr const char* database = "externalitemvalidator_it";
    static constexpr const char* instance = "external-items";
    static constexpr bool requireCluster = true;

protected:
    // The list holds exactly these items; the store starts afterwards, so
    // that it reads them from the database and hears of no earlier change.
    void startWith(const List& list, const QList<Stored>& items)
    {
        QStringList values;
        for (const Stored& item : items)
            values << QStringLiteral("(%1, %2, %3, 'h')").arg(item.id).arg(quoted(item.name), quoted(item.command));
        run(QStringLiteral("TRUNCATE %1 RESTART IDENTITY").arg(list.table));
        if (!values.isEmpty())
            run(QStringLiteral("INSERT INTO %1 (id, name, command, cmd_hash) VALUES %2").arg(list.table, values.join(',')));
        store = std::make_unique<ConfigDb>();
        store->init(manager);
        testsupport::addExternalItemValidators(*store);
    }

    QString run(const QString& statement) { return testsupport::runSql(setup, statement); }

    // The stored items as "id|name|command", by id.
    QStringList rows(const List& list)
    {
        return run(QStringLiteral("SELECT string_agg(id || '|' || name || '|' || command, ',' ORDER BY id) FROM %1")
                       .arg(list.table))
            .split(QLatin1Char(','), Qt::SkipEmptyParts);
    }

    void TearDown() override { store.reset(); }

    std::unique_ptr<ConfigDb> store;
};

TEST_P(ExternalItemValidatorIT, DecidesOnAnItemAsTheTableSays)
{
    const Case& c = GetParam();
    startWith(c.list, c.row.stored);
    const QString listKey = tesk::rest::g_external_key_map.value(c.list.path).toString();
    const QString json = QString::fromUtf8(c.row.item).replace(QStringLiteral("LIST"), listKey);
    const QVariantMap item = QJsonDocument::fromJson(json.toUtf8()).toVariant().toMap();
    ASSERT_FALSE(item.isEmpty()) << json.toStdString();
    const QStringList before = rows(c.list);

    QString error;
    bool done = false;
    std::optional<int> status;
    QString thrown;
    try {
        done = c.row.write == Write::Add
            ? store->insert(c.list.path, item, QStringLiteral("alice"), error)
            : store->setConfiguration(c.list.path, item, QStringLiteral("alice"), error);
    } catch (const tesk::RestException& e) {
        status = e.statusCode;
        thrown = e.message();
    }

    if (c.row.notFound) {
        EXPECT_EQ(status, 400);
        EXPECT_EQ(thrown, c.list.notFound);
        EXPECT_EQ(rows(c.list), before);
        return;
    }
    ASSERT_EQ(thrown, QString());
    const QString expectedError = QString(c.row.error).replace(QStringLiteral("LIST"), listKey);
    EXPECT_EQ(error, expectedError);
    EXPECT_EQ(done, expectedError.isEmpty());
    const QStringList after = rows(c.list);
    if (!expectedError.isEmpty()) {
        EXPECT_EQ(after, before);
        return;
    }
    // Added items get the next number, 1; a change keeps its item's.
    const QString id = c.row.write == Write::Add ? QStringLiteral("1") : item.value(QStringLiteral("id")).toString();
    EXPECT_TRUE(after.contains(QStringLiteral("%1|%2|%3").arg(id, item.value(QStringLiteral("name")).toString(),
                                                              item.value(QStringLiteral("command")).toString())))
        << after.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(after.size(), before.size() + (c.row.write == Write::Add ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Rows, ExternalItemValidatorIT, testing::ValuesIn(cases()), testsupport::rowName<Case>);

} // namespace

} // namespace externalitemvalidator_it
