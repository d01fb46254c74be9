/*
 * Checks how ProxyFactory reads its settings, when it answers with a direct connection instead of
 * the proxy, and which log lines a query leaves. The exclusion list is split into host patterns
 * and subnets when the factory is built, and each query is then judged against both; the table of
 * rows fixes the split as well as the answer. The last test covers ProxyConfigCache, which
 * decrypts the secret settings with a given key before it keeps them.
 */
#include "core/proxy/proxyfactory.h"

#include "common/foundation/logtestsupport.h"
#include "rest/dataencrypter.h"

#include "support/qtprinters.h"

#include <QtCore/QUrl>

#include <gtest/gtest.h>

namespace tesk::core {

class ProxyFactoryTestAccess
{
public:
    // The sizes show on which side an item of the exclusion list ended up, which the answer to a
    // query alone would not tell.
    static qsizetype hostPatterns(const ProxyFactory& factory) { return factory.m_hostPatterns.size(); }
    static qsizetype subnets(const ProxyFactory& factory) { return factory.m_subnets.size(); }
};

} // namespace tesk::core

namespace proxyfactory_test {

using tesk::core::ProxyFactory;
using tesk::core::ProxyFactoryTestAccess;

const QString PROXY_HOST = QStringLiteral("proxy.test");

QVariantMap settings(const QString& exclusion)
{
    // The port is given as text here; the factory still has to answer with the number 3128. A
    // numeric port has its own test below.
    return {{"enabled", true}, {"server", PROXY_HOST}, {"port", "3128"}, {"username", "u"},
            {"password", "p"}, {"exclusion", exclusion}};
}

QNetworkProxyQuery queryFor(const QString& host)
{
    // An empty address gives a query without a host, needed for the row where a blank item matches
    // exactly that.
    if (host.isEmpty())
        return QNetworkProxyQuery(QUrl());
    return QNetworkProxyQuery(QUrl(QStringLiteral("http://%1/x").arg(host.contains(':') ? '[' + host + ']' : host)));
}

struct BypassRow
{
    const char* name;
    const char* exclusion;
    const char* host;
    bool bypass;
    qsizetype hostPatterns;
    qsizetype subnets;
};

// Found by the test framework through the argument's namespace; failures then show the row's name
// instead of its raw bytes.
void PrintTo(const BypassRow& row, std::ostream* os)
{
    *os << row.name;
}

class ProxyBypassTest : public testing::TestWithParam<BypassRow>
{
};

TEST_P(ProxyBypassTest, AnswersOneProxyByTheBypassRules)
{
    const BypassRow& row = GetParam();
    ProxyFactory factory(settings(QString::fromUtf8(row.exclusion)));
    EXPECT_EQ(ProxyFactoryTestAccess::hostPatterns(factory), row.hostPatterns);
    EXPECT_EQ(ProxyFactoryTestAccess::subnets(factory), row.subnets);

    const QList<QNetworkProxy> answer = factory.queryProxy(queryFor(QString::fromUtf8(row.host)));

    // Fatal, because first() below must not be called on an empty list.
    ASSERT_EQ(answer.size(), 1);
    if (row.bypass) {
        EXPECT_EQ(answer.first().type(), QNetworkProxy::NoProxy);
        EXPECT_EQ(answer.first().hostName(), QString());
    } else {
        EXPECT_EQ(answer.first().type(), QNetworkProxy::HttpProxy);
        EXPECT_EQ(answer.first().hostName(), PROXY_HOST);
        EXPECT_EQ(answer.first().port(), 3128);
        EXPECT_EQ(answer.first().user(), QStringLiteral("u"));
        EXPECT_EQ(answer.first().password(), QStringLiteral("p"));
    }
}

const BypassRow BYPASS_ROWS[] = {
    {"no list", "", "db.internal", false, 0, 0},
    {"doubled separators", ";;a;;", "a", true, 1, 0},
    {"duplicates found before trimming", "a; a", "a", true, 2, 0},
    {"a blank part between equal items", "a; ;a", "a", true, 2, 0},
    {"a blank part matches an empty host", " ", "", true, 1, 0},
    {"a blank part matches nothing else", " ", "a", false, 1, 0},
    {"wildcard on a subdomain", "*.internal", "db.internal", true, 1, 0},
    {"wildcard needs its dot", "*.internal", "internal", false, 1, 0},
    {"wildcards are case-sensitive", "Db.internal", "db.internal", false, 1, 0},
    {"question mark and set", "d?.[h-j]nternal", "db.internal", true, 1, 0},
    {"wildcard on an address's text", "10.0.0.*", "10.0.0.7", true, 1, 0},
    {"IPv4 subnet", "10.0.0.0/8", "10.1.2.3", true, 0, 1},
    {"host bits of a subnet are cleared", "10.1.2.3/8", "10.200.0.1", true, 0, 1},
    {"outside the subnet", "10.0.0.0/8", "11.1.2.3", false, 0, 1},
    {"single address", "10.1.2.3", "10.1.2.3", true, 0, 1},
    {"single address only", "10.1.2.3", "10.1.2.4", false, 0, 1},
    {"prefix too long is a host pattern", "10.0.0.0/33", "10.0.0.0", false, 1, 0},
    {"number too large is a host pattern", "300.1.1.1", "10.1.1.1", false, 1, 0},
    {"full IPv6 form is a subnet", "2001:0db8:0000:0000:0000:0000:0000:0000/32", "db.internal", false, 0, 1},
    {"compressed IPv6 form is a host pattern", "2001:db8::/32", "db.internal", false, 1, 0},
    {"compressed IPv6 host is never an address host", "2001:0db8:0000:0000:0000:0000:0000:0000/32", "2001:db8::1",
     false, 0, 1},
    {"a name is never compared with subnets", "0.0.0.0/0", "db.internal", false, 0, 1},
    {"every address is in 0.0.0.0/0", "0.0.0.0/0", "192.0.2.1", true, 0, 1},
    {"mixed list", " *.internal ; 10.0.0.0/8 ;example.org", "example.org", true, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, ProxyBypassTest, testing::ValuesIn(BYPASS_ROWS));

TEST(ProxyFactoryTest, ReadsPortAsANumberAndDefaultsToAnEmptyProxy)
{
    ProxyFactory numeric({{"server", "p"}, {"port", 8080}});
    EXPECT_EQ(numeric.queryProxy(queryFor(QStringLiteral("a"))).first().port(), 8080);
    // Without settings the answer is still one proxy of the HTTP type, with an empty host and port
    // 0, not a direct connection.
    ProxyFactory empty({});
    const QNetworkProxy proxy = empty.queryProxy(queryFor(QStringLiteral("a"))).first();
    EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxy.hostName(), QString());
    EXPECT_EQ(proxy.port(), 0);
}

// Each step of the bypass decision leaves its line, with the host it judged.
TEST(ProxyFactoryTest, LogsEachStepOfAQueryAtDebug)
{
    testsupport::LogCapture capture;
    // One pattern and one subnet, so building the factory has to leave one line for each; the
    // capture is opened first to see them.
    ProxyFactory factory(settings(QStringLiteral("*.internal;10.0.0.0/8")));
    EXPECT_EQ(testsupport::linesOf(capture.sync(), 4781).size(), 1);
    EXPECT_EQ(testsupport::linesOf(capture.sync(), 4782).size(), 1);

    struct Step
    {
        const char* host;
        QList<quint64> ids;
    };
    // Each query opens with 4775 and closes with 4776. A matching pattern leaves only 4777 between
    // them, so the subnets are not consulted. Otherwise 4778 follows, and then an address gives
    // 4782 with 4779 for inside or 4780 for outside, while a name gives 4781 alone.
    const Step steps[] = {
        {"db.internal", {4775, 4777, 4776}},
        {"10.1.2.3", {4775, 4778, 4782, 4779, 4776}},
        {"11.1.2.3", {4775, 4778, 4782, 4780, 4776}},
        {"example.org", {4775, 4778, 4781, 4776}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.host);
        // A capture for each step keeps the lines of the construction and of earlier steps out of
        // the list.
        testsupport::LogCapture queryCapture;
        factory.queryProxy(queryFor(QString::fromLatin1(step.host)));
        const QList<QString> lines = queryCapture.sync();
        QList<quint64> ids;
        for (const QString& line : lines) {
            EXPECT_TRUE(line.startsWith(QStringLiteral("[DEBUG"))) << line.toStdString();
            EXPECT_TRUE(line.contains(QStringLiteral("(core.workflow)"))) << line.toStdString();
            EXPECT_TRUE(line.contains(QLatin1String(step.host))) << line.toStdString();
            // Collects the ids in the order of the lines, so the comparison below checks the
            // sequence and not just which ids occur.
            for (quint64 id = 4775; id <= 4782; ++id)
                if (line.endsWith(QStringLiteral("[msgid: %1]").arg(id)))
                    ids.append(id);
        }
        EXPECT_EQ(ids, step.ids);
    }
}

TEST(ProxyConfigCacheTest, DecryptsWithTheKeyAndDropsCipherTextWithoutOne)
{
    const QByteArray key("0123456789abcdefghijklmn");
    tesk::rest::DataEncrypter encrypter;
    // The same key goes to the cache below, which is what lets it read these values.
    encrypter.init(key);
    // The encrypted bytes are turned into Base64, since raw bytes would not survive as text in the
    // map.
    const QVariantMap stored{{"enabled", true},
                             {"server", "p"},
                             {"password", QString::fromLatin1(encrypter.encrypt(QStringLiteral("pw")).toBase64())},
                             {"exclusion", QString::fromLatin1(encrypter.encrypt(QStringLiteral("*.a")).toBase64())}};
    tesk::core::ProxyConfigCache cache;
    // Before anything is set, the cache answers with an empty map.
    EXPECT_EQ(cache.getCacheConfig(), QVariantMap());

    QVariantMap config = stored;
    // The map is changed in place and also kept: the caller's copy and the cached one have to show
    // the same decrypted values.
    cache.setCacheConfig(key, config);
    const QVariantMap decrypted{{"enabled", true}, {"server", "p"}, {"password", "pw"}, {"exclusion", "*.a"}};
    EXPECT_EQ(config, decrypted);
    EXPECT_EQ(cache.getCacheConfig(), decrypted);

    // The first call has overwritten config, so it is set back to the encrypted form.
    config = stored;
    // Without a key the two encrypted entries are removed from the map rather than passed on as
    // cipher text, and the plain ones stay. The cached map is replaced as a whole, so the values
    // decrypted before are gone from it.
    cache.setCacheConfig(QByteArray(), config);
    const QVariantMap withoutSecrets{{"enabled", true}, {"server", "p"}};
    EXPECT_EQ(config, withoutSecrets);
    EXPECT_EQ(cache.getCacheConfig(), withoutSecrets);
}

} // namespace proxyfactory_test
