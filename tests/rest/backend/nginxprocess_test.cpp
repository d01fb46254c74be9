// How the REST backend tells its own nginx from whatever else a pid file
// or a process group may name: a recycled pid is never ours.

#include "rest/backend/nginxprocess.h"

#include "support/curlclient.h"
#include "support/rowname.h"

#include <QtNetwork/QTcpServer>

#include <gtest/gtest.h>

#include <unistd.h>

namespace nginxprocess_test {

namespace {

using tesk::rest::nginxprocess::ProcessFacts;

// nginxMaster() spells out these same arguments in its title, so a change here must be made there
// too, or "our master" no longer matches.
const QStringList ARGUMENTS = {QStringLiteral("-p"), QStringLiteral("/srv/q/"), QStringLiteral("-c"),
                               QStringLiteral("/srv/q/var/run/quillon/nginx.conf")};
const QString WORKING = QStringLiteral("/srv/q/usr/lib/quillon/resource");
constexpr qint64 MASTER = 4321;

// nginx's title over its arguments, padded with NUL bytes.
QByteArray title(const QByteArray& text)
{
    // The count constructor is needed here: NULs written at the end of a plain string literal
    // would be cut off on conversion.
    return text + QByteArray(24, '\0');
}

// The baseline that the rows alter, so a row turned down differs from an accepted process only in
// what it changes.
ProcessFacts nginxMaster()
{
    ProcessFacts facts;
    facts.exists = true;
    facts.state = 'S';
    facts.group = MASTER;
    facts.executable = QStringLiteral("/usr/sbin/nginx");
    facts.workingDirectory = WORKING;
    facts.commandLine =
        title("nginx: master process /usr/lib/quillon/nginx -p /srv/q/ -c /srv/q/var/run/quillon/nginx.conf ");
    return facts;
}

// A worker's title carries no arguments, so it can never pass as the master; group, working
// directory and executable have to show that it belongs here.
ProcessFacts nginxWorker()
{
    ProcessFacts facts = nginxMaster();
    facts.commandLine = title("nginx: worker process");
    return facts;
}

// The two expectations are independent: a process can belong to the group without being recognised
// as its master.
struct IdentityRow
{
    const char* name;
    ProcessFacts facts;
    bool master;
    bool member;
};

// Takes the facts by value, so each row edits its own copy.
template<typename Change>
ProcessFacts changed(ProcessFacts facts, Change change)
{
    change(facts);
    return facts;
}

// Filled during static initialization through nginxMaster(), which reads WORKING; that constant
// has to stay defined above this array.
const IdentityRow IDENTITY_ROWS[] = {
    {"our master", nginxMaster(), true, true},
    {"our master after its program file was replaced",
     changed(nginxMaster(), [](ProcessFacts& f) { f.executable = QStringLiteral("/usr/sbin/nginx (deleted)"); }), true,
     true},
    {"our worker", nginxWorker(), false, true},
    {"a worker in another group", changed(nginxWorker(), [](ProcessFacts& f) { f.group = MASTER + 1; }), false, false},
    {"a worker of another installation",
     changed(nginxWorker(), [](ProcessFacts& f) { f.workingDirectory = QStringLiteral("/srv/other/usr/lib/quillon/resource"); }),
     false, false},
    {"a master of another prefix",
     changed(nginxMaster(),
             [](ProcessFacts& f) {
                 // Only the arguments differ. Group, executable and working directory still fit,
                 // so it counts as a member but not as the master.
                 f.commandLine = title("nginx: master process /usr/lib/quillon/nginx -p /srv/r/ -c /srv/r/var/run/quillon/nginx.conf ");
             }),
     false, true},
    {"a master of a configuration named longer",
     changed(nginxMaster(),
             [](ProcessFacts& f) {
                 // The expected path is a prefix of this one, so a comparison that stopped at the
                 // end of "nginx.conf" would wrongly accept it.
                 f.commandLine = title("nginx: master process /usr/lib/quillon/nginx -p /srv/q/ -c /srv/q/var/run/quillon/nginx.conf.old ");
             }),
     false, true},
    {"nginx before it wrote its title",
     changed(nginxMaster(),
             [](ProcessFacts& f) {
                 // The arguments are the expected ones, but separated by NULs and without the
                 // "master process" title. QByteArrayLiteral takes its length from the literal, so
                 // the embedded NULs survive.
                 f.commandLine = QByteArrayLiteral("/usr/lib/quillon/nginx\0-p\0/srv/q/\0-c\0/srv/q/var/run/quillon/nginx.conf\0");
             }),
     false, true},
    {"a recycled pid running a shell with our arguments",
     changed(nginxMaster(),
             [](ProcessFacts& f) {
                 // Title, group and working directory all fit here, so the executable alone must
                 // rule the process out.
                 f.executable = QStringLiteral("/usr/bin/dash");
                 f.commandLine =
                     title("nginx: master process /usr/lib/quillon/nginx -p /srv/q/ -c /srv/q/var/run/quillon/nginx.conf ");
             }),
     false, false},
    {"a program whose name only starts with nginx",
     changed(nginxMaster(), [](ProcessFacts& f) { f.executable = QStringLiteral("/usr/sbin/nginx-debug"); }), false,
     false},
    {"our master that has ended", changed(nginxMaster(), [](ProcessFacts& f) { f.state = 'Z'; }), false, false},
    {"a process that is gone", ProcessFacts{}, false, false},
    {"unreadable links", changed(nginxMaster(), [](ProcessFacts& f) {
         f.executable.clear();
         f.workingDirectory.clear();
     }),
     false, false},
};

class NginxIdentityTest : public testing::TestWithParam<IdentityRow>
{
};

TEST_P(NginxIdentityTest, OnlyThisInstallationsNginxIsOurs)
{
    const IdentityRow& row = GetParam();
    EXPECT_EQ(tesk::rest::nginxprocess::isOurMaster(row.facts, ARGUMENTS), row.master);
    EXPECT_EQ(tesk::rest::nginxprocess::isOurMember(row.facts, MASTER, WORKING), row.member);
}

INSTANTIATE_TEST_SUITE_P(Rows, NginxIdentityTest, testing::ValuesIn(IDENTITY_ROWS), testsupport::rowName<IdentityRow>);

TEST(NginxPidFileTest, OnlyAPositiveNumberIsAPid)
{
    // 0 stands for "no pid". Surrounding blanks are accepted, but the rest must be a number as a
    // whole: "12ab" gives 0, not 12.
    const std::vector<std::pair<QByteArray, qint64>> cases = {
        {"4321\n", 4321}, {" 17 \n", 17}, {"", 0}, {"\n", 0}, {"abc\n", 0}, {"-5\n", 0}, {"0\n", 0}, {"12ab\n", 0},
    };
    for (const auto& [text, pid] : cases)
        EXPECT_EQ(tesk::rest::nginxprocess::pidOfFile(text), pid) << text.toStdString();
}

// This very process, as /proc shows it, is no nginx of anyone's.
TEST(NginxProcessIT, TheTestProcessIsReadButIsNoNginx)
{
    const ProcessFacts self = tesk::rest::nginxprocess::readProcess(::getpid());
    ASSERT_TRUE(self.living());
    EXPECT_EQ(self.group, qint64(::getpgrp()));
    EXPECT_FALSE(self.executable.isEmpty());
    EXPECT_FALSE(tesk::rest::nginxprocess::isOurMaster(self, ARGUMENTS));
    // The group may also hold whatever started the test, so this asks for containment, not for an
    // exact list.
    EXPECT_TRUE(tesk::rest::nginxprocess::livingMembers(::getpgrp()).contains(qint64(::getpid())));
    // pidOfFile() returns 0 for a file without a pid, so looking that up must find no process.
    EXPECT_FALSE(tesk::rest::nginxprocess::readProcess(0).exists);
}

TEST(NginxProcessIT, AHeldPortIsInUseAndNamesItsHolder)
{
    QTcpServer server;
    // No port is given, so the system picks a free one.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    EXPECT_TRUE(tesk::rest::nginxprocess::portInUse(QHostAddress::LocalHost, port));
    // The wildcard address includes loopback, so a listener on loopback alone already blocks it.
    EXPECT_TRUE(tesk::rest::nginxprocess::portInUse(QHostAddress::Any, port));
    EXPECT_EQ(tesk::rest::nginxprocess::listenersOf(port), QList<qint64>{qint64(::getpid())});
    server.close();
    // The same port now reads as free, so the answers above depended on the listener.
    EXPECT_FALSE(tesk::rest::nginxprocess::portInUse(QHostAddress::LocalHost, port));
    EXPECT_TRUE(tesk::rest::nginxprocess::listenersOf(port).isEmpty());
}

// The tests hold the port of a front end they are about to start this way;
// it must not read as taken, and a listener must still bind beside it.
TEST(NginxProcessIT, APortReservedForTheFrontEndIsNotInUse)
{
    // Has to outlive the server below, since the test is about binding while the reservation is
    // held.
    const testsupport::ReservedLoopbackPort reserved;
    // With port 0 the listen below would take an arbitrary port and prove nothing about the
    // reserved one.
    ASSERT_NE(reserved.port(), 0);
    EXPECT_FALSE(tesk::rest::nginxprocess::portInUse(QHostAddress::LocalHost, reserved.port()));
    EXPECT_TRUE(tesk::rest::nginxprocess::listenersOf(reserved.port()).isEmpty());
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, reserved.port())) << server.errorString().toStdString();
    // The reservation is still held; what changed the answer is the listener.
    EXPECT_TRUE(tesk::rest::nginxprocess::portInUse(QHostAddress::LocalHost, reserved.port()));
}

} // namespace

} // namespace nginxprocess_test
