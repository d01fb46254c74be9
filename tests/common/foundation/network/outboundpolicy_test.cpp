/*
 * Checks which addresses OutboundPolicy lets the program connect to, and how a permitted target is
 * turned into a request. check() takes a URL and a use and yields an OutboundTarget, which carries
 * either a refusal text or the address to connect to; refusalOf() judges a bare address and port,
 * and pin() writes a checked target into a request. The allow list belongs to one use, while the
 * program's own ports stay refused even for listed addresses. Host names in the table and in the
 * rebinding test go through a ScriptedResolver, so it has to be installed before check() is
 * called.
 */
#include "common/foundation/network/outboundpolicy.h"

#include "support/outboundtestsupport.h"
#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QNetworkRequest>

#include <gtest/gtest.h>

namespace {

using tesk::OutboundPolicy;
using tesk::OutboundUse;

// The front end's port in the rows; any other port is a stranger's.
constexpr int FRONT_END_PORT = 8008;

// One URL judged under the Download use, with its own allow list and the expected outcome. A row
// expects either a refusal or a permitted target.
struct AddressRow
{
    const char* name;
    const char* url;
    // The download allow list of the row.
    QStringList allowed;
    // Empty when the address may be fetched; else a fragment of the refusal.
    const char* refusal;
    // The address connected to when it may be.
    const char* connected;
};

const AddressRow ADDRESS_ROWS[] = {
    {"loopback", "http://127.0.0.1/f", {}, "address 127.0.0.1 is a loopback address", ""},
    {"loopback elsewhere in its network", "http://127.0.0.2:9/f", {}, "is a loopback address", ""},
    {"loopback shortened", "http://127.1/f", {}, "address 127.0.0.1 is a loopback address", ""},
    {"loopback as one number", "http://2130706433/f", {}, "address 127.0.0.1 is a loopback address", ""},
    {"loopback in hexadecimal", "http://0x7f000001/f", {}, "address 127.0.0.1 is a loopback address", ""},
    {"loopback in octal", "http://0177.0.0.1/f", {}, "address 127.0.0.1 is a loopback address", ""},
    {"unspecified", "http://0.0.0.0/f", {}, "address 0.0.0.0 is an unspecified address", ""},
    {"ipv6 loopback", "http://[::1]/f", {}, "address ::1 is a loopback address", ""},
    {"ipv6 unspecified", "http://[::]/f", {}, "address :: is an unspecified address", ""},
    {"ipv4 mapped loopback", "http://[::ffff:127.0.0.1]/f", {}, "is a loopback address", ""},
    {"ipv4 mapped loopback in hexadecimal", "http://[::ffff:7f00:1]/f", {}, "is a loopback address", ""},
    {"ipv4 compatible loopback", "http://[::127.0.0.1]/f", {}, "is a loopback address", ""},
    {"ipv4 mapped private", "http://[::ffff:10.0.0.1]/f", {}, "is a private address", ""},
    {"translated metadata address", "http://[64:ff9b::a9fe:a9fe]/f", {}, "is a link-local address", ""},
    {"metadata address", "http://169.254.169.254/latest/meta-data/", {}, "address 169.254.169.254 is a link-local address", ""},
    {"link local", "http://169.254.1.1/f", {}, "is a link-local address", ""},
    {"ipv6 link local", "http://[fe80::1]/f", {}, "address fe80::1 is a link-local address", ""},
    {"private ten", "http://10.1.2.3/f", {}, "address 10.1.2.3 is a private address", ""},
    {"private one seven two", "http://172.31.255.255/f", {}, "is a private address", ""},
    {"private one nine two", "https://192.168.1.1/f", {}, "is a private address", ""},
    {"carrier grade nat", "http://100.64.0.1/f", {}, "address 100.64.0.1 is a shared address", ""},
    {"unique local", "http://[fd12:3456::1]/f", {}, "is a unique-local address", ""},
    {"multicast", "http://224.0.0.1/f", {}, "is a multicast address", ""},
    {"ipv6 multicast", "http://[ff02::1]/f", {}, "is a multicast address", ""},
    {"broadcast", "http://255.255.255.255/f", {}, "is a broadcast address", ""},
    {"localhost", "http://localhost/f", {}, "Cannot connect to host \"localhost\"", ""},
    {"name resolving to loopback", "http://inside.test/f", {}, "Cannot connect to host \"inside.test\": address 127.0.0.1 is a loopback address", ""},
    {"name with one private address among public ones", "http://mixed.test/f", {}, "address 10.0.0.1 is a private address", ""},
    {"unknown name", "http://nowhere.invalid/f", {}, "Could not resolve host \"nowhere.invalid\"", ""},
    {"another scheme", "ftp://203.0.113.10/f", {}, "only http and https addresses", ""},
    {"public test address", "https://203.0.113.10/f", {}, "", "203.0.113.10"},
    {"name resolving outside", "http://public.test/f", {}, "", "203.0.113.10"},
    {"just past the private range", "http://172.32.0.1/f", {}, "", "172.32.0.1"},
    {"just past the shared range", "http://100.128.0.1/f", {}, "", "100.128.0.1"},
    {"public ipv6", "http://[2001:db8::1]/f", {}, "", "2001:db8::1"},
    {"allow listed private network", "http://10.1.2.3/f", {"10.0.0.0/8"}, "", "10.1.2.3"},
    {"allow listed address reached in its mapped form", "http://[::ffff:10.1.2.3]/f", {"10.1.2.3"}, "", "::ffff:10.1.2.3"},
    {"allow listed host name", "http://INSIDE.test/f", {"Inside.Test."}, "", "127.0.0.1"},
    {"allow listed name only a proxy knows", "http://proxied.invalid/f", {"proxied.invalid"}, "", ""},
    {"allow list naming another network", "http://10.1.2.3/f", {"192.168.0.0/16"}, "is a private address", ""},
    {"allow listed loopback on a stranger's port", "http://127.0.0.1:9/f", {"127.0.0.0/8"}, "", "127.0.0.1"},
    {"allow listed loopback on the front end's port", "http://127.0.0.1:8008/f", {"127.0.0.0/8"},
     "address 127.0.0.1 on port 8008 is this server itself", ""},
    {"front end by its mapped address", "http://[::ffff:127.0.0.1]:8008/f", {"127.0.0.0/8", "::/0"},
     "on port 8008 is this server itself", ""},
    {"front end by localhost", "http://localhost:8008/f", {"localhost"}, "on port 8008 is this server itself", ""},
    {"front end on the unspecified address", "http://0.0.0.0:8008/f", {"0.0.0.0/0"}, "on port 8008 is this server itself", ""},
};

// Gives each row a fresh policy, so no allow list carries over from one row to the next.
class OutboundAddressTest : public testing::TestWithParam<AddressRow>
{
protected:
    void SetUp() override
    {
        resolver.install(policy);
        // Without this the policy would not know 8008 as its own port, and the rows refused as
        // "this server itself" could not be told from loopback on port 9.
        policy.setOwnPorts({FRONT_END_PORT});
    }

    OutboundPolicy policy;
    testsupport::ScriptedResolver resolver;
};

TEST_P(OutboundAddressTest, TheDownloadPolicyAnswersTheAddress)
{
    const AddressRow& row = GetParam();
    policy.setAllowList(OutboundUse::Download, row.allowed);
    const tesk::OutboundTarget target = policy.check(QUrl(QString::fromLatin1(row.url)), OutboundUse::Download);
    if (*row.refusal == '\0') {
        EXPECT_TRUE(target.allowed()) << target.refusal.toStdString();
        // For the allow listed name that does not resolve, both sides are null addresses: the
        // target is allowed although there is nothing to connect to directly. Code using a target
        // must therefore not take allowed() as proof of an address.
        EXPECT_EQ(target.address, QHostAddress(QString::fromLatin1(row.connected)));
    } else {
        EXPECT_FALSE(target.allowed());
        EXPECT_TRUE(target.refusal.contains(QString::fromLatin1(row.refusal))) << target.refusal.toStdString();
        // A refused target carries no address, so a caller that overlooks the refusal has none to
        // connect to.
        EXPECT_TRUE(target.address.isNull());
    }
}

// The last argument supplies the name suffix of each test, which GoogleTest requires to be unique
// within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, OutboundAddressTest, testing::ValuesIn(ADDRESS_ROWS), testsupport::rowName<AddressRow>);

TEST(OutboundPolicyTest, ANameThatTurnsToLoopbackIsRefusedAtTheLookUpThatWouldConnect)
{
    OutboundPolicy policy;
    testsupport::ScriptedResolver resolver;
    resolver.install(policy);
    const QUrl url(QStringLiteral("http://rebind.test/f"));
    const tesk::OutboundTarget first = policy.check(url, OutboundUse::Download);
    ASSERT_TRUE(first.allowed()) << first.refusal.toStdString();
    // The client connects to the address checked, not to the name again.
    EXPECT_EQ(first.address, QHostAddress(QStringLiteral("203.0.113.12")));
    // The same name now resolves to loopback. The earlier approval does not count: each check
    // stands for its own look-up.
    const tesk::OutboundTarget second = policy.check(url, OutboundUse::Download);
    EXPECT_FALSE(second.allowed());
    EXPECT_TRUE(second.refusal.contains(QLatin1String("is a loopback address"))) << second.refusal.toStdString();
    // Exactly one look-up per check. A cached answer would give fewer, and a further look-up
    // within one check could return an address other than the one judged.
    EXPECT_EQ(resolver.lookups(QStringLiteral("rebind.test")), 2);
}

TEST(OutboundPolicyTest, EachUseKeepsItsOwnAllowList)
{
    OutboundPolicy policy;
    policy.setAllowList(OutboundUse::Webhook, {QStringLiteral("10.0.0.0/8")});
    const QUrl url(QStringLiteral("http://10.2.3.4/hook"));
    EXPECT_TRUE(policy.check(url, OutboundUse::Webhook).allowed());
    EXPECT_FALSE(policy.check(url, OutboundUse::Download).allowed());
    EXPECT_FALSE(policy.check(url, OutboundUse::Source).allowed());
    // Setting a list replaces the previous one, so an empty list withdraws the permission given
    // above.
    policy.setAllowList(OutboundUse::Webhook, {});
    EXPECT_FALSE(policy.check(url, OutboundUse::Webhook).allowed());
    EXPECT_FALSE(tesk::strictOutboundPolicy().check(QUrl(QStringLiteral("http://127.0.0.1:9/")), OutboundUse::Webhook).allowed());
    // A target that no check has filled in counts as refused.
    EXPECT_FALSE(tesk::OutboundTarget().allowed());
}

TEST(OutboundPolicyTest, AnAddressOfThisMachineIsRefusedLikeLoopback)
{
    QHostAddress own;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        // Takes the first IPv4 address that is neither loopback nor bound to a scope; which one
        // that is depends on the machine.
        if (!address.isLoopback() && address.scopeId().isEmpty() && address.protocol() == QAbstractSocket::IPv4Protocol) {
            own = address;
            break;
        }
    }
    if (own.isNull())
        GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    OutboundPolicy policy;
    policy.setOwnPorts({FRONT_END_PORT});
    // Port 5432 is not among the own ports, so the refusal rests on the address alone and holds
    // even where the machine has a public one.
    EXPECT_FALSE(policy.refusalOf(own, 5432, OutboundUse::Download).isEmpty());
    policy.setAllowList(OutboundUse::Download, {own.toString()});
    // An empty text from refusalOf() means permitted. The allow list lifts the refusal for this
    // port, while the next line shows that the own port stays closed under the same list.
    EXPECT_EQ(policy.refusalOf(own, 5432, OutboundUse::Download), QString());
    EXPECT_TRUE(policy.refusalOf(own, FRONT_END_PORT, OutboundUse::Download).contains(QLatin1String("is this server itself")));
}

// The target is filled in by hand, since pin() is given a finished one and the name needs no
// look-up here.
TEST(OutboundPolicyTest, APinnedRequestGoesToTheCheckedAddressUnderTheAskedName)
{
    tesk::OutboundTarget target;
    target.url = QUrl(QStringLiteral("https://user:pw@files.example:8443/a/b?c=d"));
    target.address = QHostAddress(QStringLiteral("2001:db8::7"));
    QNetworkRequest request;
    OutboundPolicy::pin(request, target);
    // Only the host changes; user info, port, path and query survive, and the IPv6 address gains
    // its brackets.
    EXPECT_EQ(request.url(), QUrl(QStringLiteral("https://user:pw@[2001:db8::7]:8443/a/b?c=d")));
    // The Host header keeps the asked name, so a server with several sites still picks the right
    // one. The port belongs in it because 8443 is not the default for https.
    EXPECT_EQ(request.rawHeader("Host"), QByteArray("files.example:8443"));
    // The URL now holds an address, so TLS has to be told the name the certificate must match.
    EXPECT_EQ(request.peerVerifyName(), QStringLiteral("files.example"));
    EXPECT_EQ(request.attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), false);
    // Qt hands a redirect back instead of following it, so its destination is not fetched without
    // a check of its own.
    EXPECT_EQ(request.attribute(QNetworkRequest::RedirectPolicyAttribute).toInt(), int(QNetworkRequest::ManualRedirectPolicy));
}

TEST(OutboundPolicyTest, AnAllowListHoldsNetworksAddressesAndHostNamesOnly)
{
    struct Case
    {
        QStringList entries;
        bool accepted;
        const char* refused;
    };
    // Surrounding spaces, capitals and a trailing dot are accepted. A prefix of 33 exceeds the 32
    // bits of IPv4, and a whole URL, a scoped address, a name with a space or one with a leading
    // hyphen is refused.
    const Case cases[] = {
        {{}, true, ""},
        {{"10.0.0.0/8", " 192.0.2.7 ", "fd00::/8", "::1", "files.example", "Scanner-1.Example.", "localhost"}, true, ""},
        {{"10.0.0.0/33"}, false, "10.0.0.0/33"},
        {{"files.example", "http://files.example/"}, false, "http://files.example/"},
        {{"fe80::1%eth0"}, false, "fe80::1%eth0"},
        {{"two words"}, false, "two words"},
        {{""}, false, ""},
        {{"-leading.example"}, false, "-leading.example"},
    };
    for (const Case& c : cases) {
        // A marker value: if a refusal did not write the offending entry, the comparison below
        // would meet "untouched" and fail. In the row with "files.example" first, the reported
        // entry is the second one, the one at fault.
        QString refused = QStringLiteral("untouched");
        EXPECT_EQ(OutboundPolicy::isAllowList(c.entries, &refused), c.accepted) << c.entries.join(' ').toStdString();
        if (!c.accepted) {
            EXPECT_EQ(refused, QString::fromLatin1(c.refused));
        }
    }
}

} // namespace
