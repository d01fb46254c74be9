// Settings, paths, environment and configuration generation of the REST
// backend, without starting nginx.

#include "backendtestsupport.h"
#include "generationtestsupport.h"

#include "common/foundation/config/restconfiguration.h"
#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/accountgroups.h"
#include "rest/backend/restbackend.h"
#include "rest/certmanagernonshared.h"

#include "support/scopedenvironment.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using backendtest::TestRestConfiguration;
using backendtest::TestWorkflows;
using tesk::rest::RestBackend;

namespace {

using testsupport::ScopedEnvironment;

// The backend gets plain pointers to the configuration and the workflow manager, so both must
// outlive it. The tests keep to this by declaring them first, as locals are destroyed in reverse
// order. The certificate manager stays null unless a test passes one.
std::unique_ptr<RestBackend> makeBackend(const TestRestConfiguration& configuration, TestWorkflows& workflows,
                                         tesk::rest::CertManager* certManager = nullptr)
{
    return std::make_unique<RestBackend>(backendtest::package, &configuration, workflows.manager.get(), nullptr,
                                         nullptr, certManager);
}

// The message of the failure the backend raised; empty when none.
QString raised(RestBackend& backend)
{
    // reThrow() throws the stored failure again, and catching it here turns it into text to
    // compare with. Another exception type is not caught and fails the calling test.
    try {
        backend.reThrow();
    } catch (const tesk::Exception& e) {
        return e.message();
    }
    return QString();
}

// The paths are compared as text, so a doubled slash counts: "//var/run/quillon/nginx.conf" names
// the same file as the spelling with one slash, yet a backend that tidied its paths would fail
// here. Whoever changes how the prefix is joined must change these strings too.
TEST(RestBackendPathsTest, defaultLayoutUnderTheRootPrefix)
{
    TestWorkflows workflows;
    const TestRestConfiguration configuration;
    const auto backend = makeBackend(configuration, workflows);

    const std::vector<std::pair<QString, QString>> cases = {
        {backend->getRestConfigFilePath(), QStringLiteral("//var/run/quillon/nginx.conf")},
        {backend->getNginxWorkingDir(), QStringLiteral("//usr/lib/quillon/resource")},
        {backend->getProxyTempPath(), QStringLiteral("//var/tmp/quillon/proxy_temp")},
        {backend->getCertificateDir().path(), QStringLiteral("//var/run/quillon")},
        {backend->rootPath(), QStringLiteral("//var/lib/quillon/html")},
        {backend->getPidPath(), QStringLiteral("/var/run/quillon//quillon-nginx.pid")},
        {backend->getNginxProgram(), QStringLiteral("/usr/lib/quillon/nginx")},
        {backend->getNginxEnvironment().value(QStringLiteral("LUA_CPATH")), QStringLiteral("/usr/lib/quillon/?.so")},
        {backend->getNginxEnvironment().value(QStringLiteral("LUA_PATH")),
         QStringLiteral("//usr/lib/quillon/resource/?.raw;/usr/lib/quillon/?.lua;//usr/lib/quillon/?.lua")},
        {backend->getNginxArgumentList().join(QLatin1Char(' ')),
         QStringLiteral("-p // -c //var/run/quillon/nginx.conf")},
        {RestBackend::getDefaultRestLogFilePath(), QStringLiteral("syslog:server=unix:/dev/log")},
    };
    for (const auto& [actual, expected] : cases)
        EXPECT_EQ(actual, expected);
    EXPECT_EQ(backend->objectName(), QStringLiteral("RestBackend"));
    // The comparison covers the order of the list as well. These are the two paths that the tests
    // below pass to notify() to switch HTTPS and the welcome wizard.
    EXPECT_EQ(backend->registerFor(), (QList<QString>{QStringLiteral("/admin/welcome_wizard"),
                                                      QStringLiteral("/admin/config/ssl")}));
}

// A relative socket name is appended to the runtime directory, subfolders included:
// "sub/rest.sock" with "/run/q" gives "/run/q/sub/rest.sock". An absolute name stays as it is,
// with its doubled slash, and the runtime directory is not put in front a second time.
TEST(RestBackendPathsTest, socketNameResolvesAgainstTheRuntimeDirectory)
{
    struct Case
    {
        QString socket;
        QString runtime;
        QString expected;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("/var/run/quillon//rest.sock"), QStringLiteral("/var/run/quillon/"),
         QStringLiteral("/var/run/quillon//rest.sock")},
        // Never under /tmp, where nothing else of the core lives.
        {QStringLiteral("rest.sock"), QStringLiteral("/run/q"), QStringLiteral("/run/q/rest.sock")},
        {QStringLiteral("sub/rest.sock"), QStringLiteral("/run/q"), QStringLiteral("/run/q/sub/rest.sock")},
    };
    TestWorkflows workflows;
    for (const Case& c : cases) {
        // Each case gets its own settings and backend, so no value of the case before carries
        // over; the workflows do not vary and are shared.
        TestRestConfiguration configuration;
        configuration.socket = c.socket;
        configuration.runtime = c.runtime;
        const auto backend = makeBackend(configuration, workflows);
        EXPECT_EQ(backend->getRestSocketPath(), c.expected) << c.socket.toStdString();
        // nginx learns the socket from this variable, so it must hold the same path as the getter;
        // checking both keeps the two sides from drifting apart.
        EXPECT_EQ(backend->getNginxEnvironment().value(QStringLiteral("BACKEND_REST_SOCKET")), c.expected)
            << c.socket.toStdString();
    }
}

TEST(RestBackendPathsTest, environmentHoldsExactlyTheFourVariables)
{
    struct Case
    {
        // The optional keeps an absent value apart from an empty one. Both must give the library
        // folder alone, without a colon, while an inherited "/opt/a:/opt/b" stays in front and the
        // folder is added last.
        std::optional<QByteArray> inherited;
        QString expected;
    };
    // An empty element would let the loader search nginx's working folder.
    const std::vector<Case> cases = {
        {std::nullopt, QStringLiteral("/usr/lib/quillon")},
        {QByteArray(), QStringLiteral("/usr/lib/quillon")},
        {QByteArrayLiteral("/opt/a:/opt/b"), QStringLiteral("/opt/a:/opt/b:/usr/lib/quillon")},
    };
    TestWorkflows workflows;
    const TestRestConfiguration configuration;
    const auto backend = makeBackend(configuration, workflows);
    // This variable exists in the test process and must not reach nginx. If the backend copied the
    // whole environment, the name would turn up in the list of keys compared below.
    const ScopedEnvironment other("QUILLON_TEST_NOT_PASSED", QByteArrayLiteral("1"));
    for (const Case& c : cases) {
        // The backend was built before this loop, so the expected values can be met only if it
        // reads the variable at the time of the call and not in its constructor.
        const ScopedEnvironment library("LD_LIBRARY_PATH", c.inherited);
        const QProcessEnvironment environment = backend->getNginxEnvironment();
        EXPECT_EQ(environment.value(QStringLiteral("LD_LIBRARY_PATH")), c.expected);
        QStringList keys = environment.keys();
        // Sorting makes the comparison independent of the order in which the environment lists its
        // keys; the expected list is written in sorted order.
        keys.sort();
        EXPECT_EQ(keys, (QStringList{QStringLiteral("BACKEND_REST_SOCKET"), QStringLiteral("LD_LIBRARY_PATH"),
                                     QStringLiteral("LUA_CPATH"), QStringLiteral("LUA_PATH")}));
    }
}

TEST(RestBackendPathsTest, notifyBeforeTheFirstStartEmitsNoReload)
{
    TestWorkflows workflows;
    const TestRestConfiguration configuration;
    const auto backend = makeBackend(configuration, workflows);
    int reloads = 0;
    // Without a receiver object the lambda runs directly inside the emission, so the count is up
    // to date as soon as notify() returns and no event loop is needed.
    QObject::connect(backend.get(), &RestBackend::reloadConfig_signal, [&] { ++reloads; });
    backend->notify(QStringLiteral("/admin/config/ssl"), {{QStringLiteral("enabled"), true}});
    backend->notify(QStringLiteral("/admin/welcome_wizard"), {{QStringLiteral("finished"), true}});
    // This path is not among those registerFor() returns, so the three calls cover both registered
    // paths and one that is not.
    backend->notify(QStringLiteral("/admin/config/other"), {{QStringLiteral("enabled"), true}});
    EXPECT_EQ(reloads, 0);
}

// ---- Generation ----------------------------------------------------------

class RestBackendGenerationTest : public testing::Test
{
protected:
    // The order matters: the layout has to exist before the settings are pointed at it and before
    // the certificate is written into its folder. A failed assertion here makes gtest skip the
    // test body.
    void SetUp() override
    {
        ASSERT_EQ(layout.prepare(), QString());
        layout.configure(configuration);
        configuration.port = 8008;
        pki = gentest::writeTestCertificate(layout.dir.path());
        // "web" is the name by which the tests select this certificate in the HTTPS settings. Any
        // other name, such as "nope", counts as unknown.
        certManager.reloadCerts({QVariantMap{{QStringLiteral("name"), QStringLiteral("web")},
                                             {QStringLiteral("cert"), pki.certPath},
                                             {QStringLiteral("key"), pki.keyPath}}});
    }

    // Each call builds a new backend on the fixture's current settings, so a test must change the
    // configuration first. The log path is set here already, and a test that needs another one
    // overrides it on the returned object.
    std::unique_ptr<RestBackend> backend(bool withCertManager = true)
    {
        auto made = makeBackend(configuration, workflows, withCertManager ? &certManager : nullptr);
        made->setNginxLogPath(layout.logPath());
        return made;
    }

    // The expected text starts from the settings as they are now, so this is called after a case
    // has changed them. The callback looks up the methods of a URL pattern in the same workflow
    // manager that the backend uses.
    gentest::Expectation expectation() const
    {
        return gentest::Expectation(layout, configuration, [this](const QString& pattern) {
            return gentest::methodsOf(*workflows.manager, pattern);
        });
    }

    backendtest::FrontendLayout layout;
    TestRestConfiguration configuration;
    TestWorkflows workflows;
    tesk::rest::CertManagerNonShared certManager;
    // Holds both the paths given to the certificate manager and the PEM contents, which the
    // certificate test compares byte for byte with the files the backend writes.
    gentest::TestCertificate pki;
};

TEST_F(RestBackendGenerationTest, configurationIsExactlyTheTemplateFilledIn)
{
    // One row of the table: configure changes the settings before the backend is built, set acts
    // on the backend before generation, and rateFile is the content of the rate limit file, with
    // empty meaning no file. expect then adjusts the expected text; when it is null, the result
    // must equal what the settings alone give.
    struct Case
    {
        const char* name;
        std::function<void(TestRestConfiguration&)> configure;
        std::function<void(RestBackend&)> set;
        QByteArray rateFile;
        std::function<void(gentest::Expectation&)> expect;
    };
    const QString certFile = QStringLiteral("%1/var/run/quillon/https_cert.pem").arg(layout.prefix());
    const QString keyFile = QStringLiteral("%1/var/run/quillon/https_key.pem").arg(layout.prefix());
    // Collects every placeholder that HTTPS changes, so that the cases differ only in the listen
    // address. The references captured here stay valid because the table is used within this same
    // test.
    const auto tlsOn = [&](gentest::Expectation& e, const QString& address) {
        e.set(QStringLiteral("%SSL_CERTIFICATES%"),
              QStringLiteral("ssl_certificate \"%1\"; ssl_certificate_key \"%2\";").arg(certFile, keyFile));
        e.set(QStringLiteral("%SSL_PROTOCOL%"), QStringLiteral("ssl_protocols TLSv1.2;"));
        e.set(QStringLiteral("%SSL_CIPHER_ON%"), QStringLiteral("ssl_prefer_server_ciphers on;"));
        e.set(QStringLiteral("%SSL_CIPHER%"), QStringLiteral("ssl_ciphers HIGH:!aNULL:!MD5;"));
        e.set(QStringLiteral("%HSTS_HEADER%"),
              QStringLiteral("more_set_headers 'Strict-Transport-Security: max-age=31536000; includeSubDomains';"));
        e.set(QStringLiteral("%REST_ADDRESS%"), address);
    };
    // The certificate name is captured by value, since the returned function runs long after this
    // call has ended.
    const auto ssl = [](const QString& cert) {
        return [cert](RestBackend& b) {
            b.notify(QStringLiteral("/admin/config/ssl"),
                     {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), cert}});
        };
    };
    const std::vector<Case> cases = {
        {"plain", nullptr, nullptr, {}, nullptr},
        {"any address",
         [](TestRestConfiguration& c) { c.host = QHostAddress(QHostAddress::Any); },
         nullptr,
         {},
         [](gentest::Expectation& e) {
             // The one value ends a first listen directive and begins a second: port 8008 alone
             // for IPv4, then [::]:8008 for IPv6. The spaces count, because the whole file is
             // compared character by character.
             e.set(QStringLiteral("%REST_ADDRESS%"), QStringLiteral("8008 ; listen [::]:8008 "));
         }},
        {"https", nullptr, ssl(QStringLiteral("web")), {},
         [&](gentest::Expectation& e) { tlsOn(e, QStringLiteral("127.0.0.1:8008 ssl")); }},
        {"https on ::1",
         [](TestRestConfiguration& c) { c.host = QHostAddress(QHostAddress::LocalHostIPv6); },
         ssl(QStringLiteral("web")),
         {},
         [&](gentest::Expectation& e) { tlsOn(e, QStringLiteral("[::1]:8008 ssl")); }},
        {"https with an unknown certificate", nullptr, ssl(QStringLiteral("nope")), {}, nullptr},
        {"https switched off again",
         nullptr,
         [](RestBackend& b) {
             b.notify(QStringLiteral("/admin/config/ssl"),
                      {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("web")}});
             // The second message carries no certificate, only the switch. With no adjustment to
             // the expected text, the result must be the plain configuration again, and no
             // certificate file may be written.
             b.notify(QStringLiteral("/admin/config/ssl"), {{QStringLiteral("enabled"), false}});
         },
         {},
         nullptr},
        {"restricted",
         nullptr,
         [](RestBackend& b) { b.setRestrictedUrlList({QStringLiteral("/status/coremode")}); },
         {},
         [](gentest::Expectation& e) {
             e.restricted = {QStringLiteral("/status/coremode")};
             // A restricted URL list alone turns the wizard page into a redirect, with the same
             // rewrite as a finished wizard, although no wizard message was sent.
             e.set(QStringLiteral("%WELCOME_WIZARD%"), QStringLiteral("rewrite ^/welcome/(index.html)?$ /;"));
         }},
        {"wizard finished",
         nullptr,
         [](RestBackend& b) { b.notify(QStringLiteral("/admin/welcome_wizard"), {{QStringLiteral("finished"), true}}); },
         {},
         [](gentest::Expectation& e) {
             e.set(QStringLiteral("%WELCOME_WIZARD%"), QStringLiteral("rewrite ^/welcome/(index.html)?$ /;"));
         }},
        {"rate limits", nullptr, nullptr, QByteArrayLiteral("max_login_request=20\nmax_scan_request=7\n"),
         [](gentest::Expectation& e) {
             e.scan = 7;
             // The limits come from the file: max_scan_request=7 becomes "rate=7r/m", and 20 goes
             // into the login zones. In the next case 0 and "many" are not usable limits, so the
             // text must stay as it is without the file.
             e.set(QStringLiteral("%MAX_LOGIN_REQUEST%"), gentest::Expectation::loginZones(20));
             e.set(QStringLiteral("%MAX_SCAN_REQUEST%"),
                   QStringLiteral("limit_req_zone $binary_remote_addr zone=max_scan_request:10m rate=7r/m;"));
         }},
        {"rate limits of zero or not numbers", nullptr, nullptr,
         QByteArrayLiteral("max_login_request=0\nmax_scan_request=many\n"), nullptr},
        {"log location with a backslash",
         nullptr,
         [&](RestBackend& b) { b.setNginxLogPath(layout.logFolder() + QStringLiteral("/odd\\name.log")); },
         {},
         [&](gentest::Expectation& e) {
             // A backslash is an escape character in nginx's quoted strings, so each one has to be
             // doubled. The name odd\name.log must appear in the configuration as odd\\name.log;
             // the C++ literals double this once more.
             e.setLogLocation(layout.logFolder() + QStringLiteral("/odd\\\\name.log"));
         }},
        {"default log location", nullptr,
         [](RestBackend& b) { b.setNginxLogPath(RestBackend::getDefaultRestLogFilePath()); }, {},
         [](gentest::Expectation& e) { e.setLogLocation(QStringLiteral("syslog:server=unix:/dev/log")); }},
        {"static content",
         [](TestRestConfiguration& c) { c.staticContent = QStringLiteral("/srv/static"); },
         nullptr,
         {},
         [](gentest::Expectation& e) {
             e.set(QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("alias '/srv/static'"));
             // One setting fills two placeholders: the assets path is derived from the static
             // folder by appending "/engine-assets".
             e.set(QStringLiteral("%ENGINE_ASSETS_PATH%"), QStringLiteral("alias '/srv/static/engine-assets'"));
         }},
        {"trusted proxies",
         [](TestRestConfiguration& c) { c.proxies = {QStringLiteral("192.0.2.0/24"), QStringLiteral("2001:db8::1/128")}; },
         nullptr,
         {},
         [](gentest::Expectation& e) {
             // Each proxy gets a directive of its own, in the order of the settings, followed once
             // by the two real_ip lines. The line breaks and tabs are part of the compared value.
             e.set(QStringLiteral("%REAL_CLIENT%"),
                   QStringLiteral("set_real_ip_from 192.0.2.0/24;\n\tset_real_ip_from 2001:db8::1/128;\n"
                                  "\treal_ip_header X-Forwarded-For;\n\treal_ip_recursive on;"));
         }},
        // The Expectation takes the bound from the settings.
        {"request body bound", [](TestRestConfiguration& c) { c.maxRequestBody = 4097; }, nullptr, {}, nullptr},
        {"largest upload below the bound",
         nullptr,
         [](RestBackend& b) { b.setLargestUpload(quint64(200) << 20); },
         {},
         [](gentest::Expectation& e) { e.uploadBound = qint64(200) << 20; }},
        {"largest upload at the bound", nullptr, [](RestBackend& b) { b.setLargestUpload(quint64(1) << 30); }, {},
         nullptr},
        {"largest upload above the bound", [](TestRestConfiguration& c) { c.maxRequestBody = 4097; },
         [](RestBackend& b) { b.setLargestUpload(4098); }, {}, nullptr},
        // nginx would read 0 as no bound at all.
        {"largest upload of no bytes", nullptr, [](RestBackend& b) { b.setLargestUpload(0); }, {},
         [](gentest::Expectation& e) { e.uploadBound = 1; }},
        {"largest upload withdrawn",
         nullptr,
         [](RestBackend& b) {
             // Withdrawing the limit must bring back the bound from the settings, not keep 4096.
             // In the cases around this one the smaller value wins: 200 MiB lowers the bound, 4098
             // against a setting of 4097 leaves 4097, and 0 is raised to 1.
             b.setLargestUpload(4096);
             b.setLargestUpload(std::nullopt);
         },
         {},
         nullptr},
        {"rate limits and largest upload", nullptr, [](RestBackend& b) { b.setLargestUpload(5); },
         QByteArrayLiteral("max_scan_request=7\n"),
         [](gentest::Expectation& e) {
             // With both sources present neither may displace the other: the scan rate comes from
             // the file and the bound of 5 bytes from the backend.
             e.scan = 7;
             e.uploadBound = 5;
             e.set(QStringLiteral("%MAX_SCAN_REQUEST%"),
                   QStringLiteral("limit_req_zone $binary_remote_addr zone=max_scan_request:10m rate=7r/m;"));
         }},
        {"default included configuration",
         [](TestRestConfiguration& c) { c.included = c.defaultIncludedRestConfigPath(); },
         nullptr,
         {},
         [](gentest::Expectation& e) {
             e.set(QStringLiteral("%INCLUDED_CONFIG_LOCATION%"), QStringLiteral("/etc/quillon/nginx.d/*.conf"));
         }},
    };

    // Both declarations of the pattern share one location.
    const QString methodsOfT = gentest::methodsOf(*workflows.manager, QStringLiteral("/t/(\\w+)"));
    // Either order is accepted, but both methods must be there. The expected text is built with
    // the same helper, so a lookup that found just one declaration would otherwise go into the
    // comparison unnoticed.
    EXPECT_TRUE(methodsOfT == QLatin1String("GET|POST") || methodsOfT == QLatin1String("POST|GET"))
        << methodsOfT.toStdString();

    // The cases change the fixture's own configuration object, so this copy of the SetUp state is
    // put back before each of them.
    const TestRestConfiguration plain = configuration;
    const QString rateFile = layout.library() + QStringLiteral("/nginx_rate_limit.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configuration = plain;
        if (c.configure)
            c.configure(configuration);
        // The cases share one layout, so a rate file from the case before would still be read by
        // the next backend.
        QFile::remove(rateFile);
        if (!c.rateFile.isEmpty()) {
            ASSERT_TRUE(backendtest::writeFile(rateFile, c.rateFile));
        }
        // The HTTPS cases leave these files behind. Without the removal, the existence checks at
        // the end of the loop would see an earlier case's files.
        QFile::remove(certFile);
        QFile::remove(keyFile);
        // Set up before the backend, so that messages logged while it is built and configured are
        // counted along with those of the generation.
        testsupport::LogCapture capture;
        const auto generator = backend();
        if (c.set)
            c.set(*generator);

        ASSERT_TRUE(generator->createRestConfig()) << raised(*generator).toStdString();
        EXPECT_EQ(raised(*generator), QString());

        gentest::Expectation expected = expectation();
        if (c.expect)
            c.expect(expected);
        const QString actual = QString::fromUtf8(backendtest::readFile(generator->getRestConfigFilePath()));
        const QString wanted = expected.text();
        // Two empty texts would compare as equal, so an expected text that could not be produced
        // has to stop the test here.
        ASSERT_FALSE(wanted.isEmpty());
        // The comparison is reduced to a truth value so that a failure prints the first difference
        // and not two complete configurations.
        EXPECT_TRUE(actual == wanted) << gentest::firstDifference(actual, wanted);
        // Whether HTTPS is on is read from the expected text, not from the case's request. For
        // "nope" HTTPS was requested, but the protocol stays empty, so neither file may exist.
        const bool tls = expected.value(QStringLiteral("%SSL_PROTOCOL%")).isEmpty() == false;
        EXPECT_EQ(QFile::exists(certFile), tls);
        EXPECT_EQ(QFile::exists(keyFile), tls);
        EXPECT_EQ(capture.countId(53), 1);
        // The case is recognised by its name, so renaming it in the table means changing this
        // string as well.
        EXPECT_EQ(capture.countId(2910), QByteArray(c.name) == "https with an unknown certificate" ? 1 : 0);
    }
}

TEST_F(RestBackendGenerationTest, certificateFilesAreOwnerOnlyAndReplacedWhole)
{
    const QString certFile = layout.prefix() + QStringLiteral("/var/run/quillon/https_cert.pem");
    const QString keyFile = layout.prefix() + QStringLiteral("/var/run/quillon/https_key.pem");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(certFile).path()));
    // A file left readable by others is not reused: the new one replaces it.
    ASSERT_TRUE(backendtest::writeFile(keyFile, QByteArrayLiteral("old key")));
    // The mode is set explicitly because the umask decides what a newly written file gets; the
    // test needs 0644 as its starting point.
    ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &before), 0);

    const auto generator = backend();
    generator->notify(QStringLiteral("/admin/config/ssl"),
                      {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("web")}});
    ASSERT_TRUE(generator->createRestConfig()) << raised(*generator).toStdString();

    // The certificate file must hold the full chain as the test certificate supplies it, and the
    // key goes into a file of its own.
    EXPECT_EQ(backendtest::readFile(certFile), pki.chainPem);
    EXPECT_EQ(backendtest::readFile(keyFile), pki.keyPem);
    for (const QString& path : {certFile, keyFile}) {
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
        EXPECT_EQ(after.st_mode & 0777, 0600u) << path.toStdString();
    }
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &after), 0);
    // A different inode shows that a new file took over the name. Rewriting the old file in place
    // would keep its inode, and a process that already had it open could then read the new key.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(gentest::leftovers(QFileInfo(certFile).path()), QStringList());
}

TEST_F(RestBackendGenerationTest, failureStopsTheGenerationAndKeepsTheFileInPlace)
{
    const QString configDir = layout.prefix() + QStringLiteral("/var/run/quillon");
    const QString configFile = configDir + QStringLiteral("/nginx.conf");
    // arrange prepares the failure on the backend, and message is the exact text expected from
    // raised(). writeWarning tells whether log message 2906 must appear, which is so only when a
    // certificate file cannot be written.
    struct Case
    {
        const char* name;
        std::function<void(RestBackend&)> arrange;
        bool withCertManager;
        QString message;
        bool writeWarning;
    };
    const std::vector<Case> cases = {
        {"unreadable template", nullptr, true,
         QStringLiteral("Can not read REST server configuration template from file ':/restconfig.tpl'"), false},
        {"certificate manager missing",
         [](RestBackend& b) {
             b.notify(QStringLiteral("/admin/config/ssl"),
                      {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("web")}});
         },
         false, QStringLiteral("Certificate manager missing"), false},
        {"certificate file not writable",
         [&](RestBackend& b) {
             // A folder under the certificate's name blocks the file. The assertion ends only this
             // lambda, not the test, although its failure is still recorded.
             ASSERT_TRUE(QDir().mkpath(configDir + QStringLiteral("/https_cert.pem")));
             b.notify(QStringLiteral("/admin/config/ssl"),
                      {{QStringLiteral("enabled"), true}, {QStringLiteral("cert"), QStringLiteral("web")}});
         },
         true, QStringLiteral("Can not write certificate to file '%1/https_cert.pem'").arg(configDir), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(configDir));
        // Written anew for each case, so that the comparison after the failed generation can show
        // that the earlier configuration was left untouched.
        ASSERT_TRUE(backendtest::writeFile(configFile, QByteArrayLiteral("previous configuration\n")));
        testsupport::LogCapture capture;
        const auto generator = backend(c.withCertManager);
        if (c.arrange)
            c.arrange(*generator);
        {
            // The optional lets a single case remove the template while sharing the code with the
            // others. The block ends the removal right after the generation, and the check behind
            // the loop confirms that the template is back.
            std::optional<ScopedTemplateRemoval> removal;
            if (QByteArray(c.name) == "unreadable template") {
                removal.emplace();
                ASSERT_FALSE(QFile::exists(QStringLiteral(":/restconfig.tpl")));
            }
            EXPECT_FALSE(generator->createRestConfig());
        }
        EXPECT_EQ(raised(*generator), c.message);
        EXPECT_EQ(backendtest::readFile(configFile), QByteArrayLiteral("previous configuration\n"));
        EXPECT_EQ(capture.countId(53), 0);
        EXPECT_EQ(capture.countId(2906), c.writeWarning ? 1 : 0);
        // No key may be left on disk after a failure, including the case where the certificate
        // file is the one that could not be written.
        EXPECT_FALSE(QFile::exists(configDir + QStringLiteral("/https_key.pem")));
        EXPECT_EQ(gentest::leftovers(configDir), QStringList());
        // Removes the folder that the last case puts in the certificate's place, so that a case
        // added after it would not fail for the wrong reason. Where no such folder exists, this
        // does nothing.
        QDir(configDir + QStringLiteral("/https_cert.pem")).removeRecursively();
    }
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/restconfig.tpl")));
}

TEST_F(RestBackendGenerationTest, unwritableConfigurationFileIsReported)
{
    const QString configFile = layout.prefix() + QStringLiteral("/var/run/quillon/nginx.conf");
    // A folder in its place refuses the file even to root.
    ASSERT_TRUE(QDir().mkpath(configFile));
    testsupport::LogCapture capture;
    const auto generator = backend();
    EXPECT_FALSE(generator->createRestConfig());
    EXPECT_EQ(raised(*generator), QStringLiteral("Can not write REST server configuration to file '%1'").arg(configFile));
    EXPECT_EQ(capture.countId(53), 0);
    // The folder searched is the parent of the blocked name: a temporary file from the failed
    // attempt must not stay beside it.
    EXPECT_EQ(gentest::leftovers(QFileInfo(configFile).path()), QStringList());
}

TEST_F(RestBackendGenerationTest, createsTheFoldersItWritesInto)
{
    const auto generator = backend();
    ASSERT_TRUE(generator->createRestConfig()) << raised(*generator).toStdString();
    for (const QString& folder : {QStringLiteral("var/run/quillon"), QStringLiteral("var/run/lock/quillon"),
                                  QStringLiteral("var/tmp/quillon"), QStringLiteral("var/lib/quillon/html")})
        EXPECT_TRUE(QFileInfo(layout.prefix() + QLatin1Char('/') + folder).isDir()) << folder.toStdString();
    // The body relay trusts whoever reaches its socket: its folder is
    // owner-only whatever the umask, also when it was there before.
    const QString relay = QFileInfo(generator->getBodyRelaySocketPath()).path();
    EXPECT_EQ(relay, configuration.runtime + QStringLiteral("/body-relay"));
    // Stands for a relay folder left from an earlier run with wider rights. The second generation
    // has to bring 0755 back to 0700, and not merely accept that the folder exists.
    ASSERT_EQ(::chmod(QFile::encodeName(relay).constData(), 0755), 0);
    ASSERT_TRUE(generator->createRestConfig()) << raised(*generator).toStdString();
    struct stat info {};
    // lstat() does not follow links, so a symbolic link in the folder's place would fail the
    // directory check below.
    ASSERT_EQ(::lstat(QFile::encodeName(relay).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 also takes in the setuid, setgid and sticky bits, so the mode must be 0700
    // with none of them set.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(RestBackendGenerationTest, coreRunAsRootWritesNoConfigurationForAWebAccountItCannotUse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a core run as root hands the workers to the web account";
    // Three ways an account can be unusable: the name is unknown, the name is empty, or the
    // account exists but is root itself. The first two share one message, and the last has its
    // own.
    struct Case
    {
        QString user;
        QString message;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("quillon-no-such-account"),
         QStringLiteral("Cannot find the web front end's account \"quillon-no-such-account\"")},
        {QString(), QStringLiteral("Cannot find the web front end's account \"\"")},
        {QStringLiteral("root"), QStringLiteral("Cannot run the web front end as \"root\": the account is privileged")},
    };
    const QString configFile = layout.prefix() + QStringLiteral("/var/run/quillon/nginx.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.toStdString());
        configuration.user = c.user;
        const auto generator = backend();
        EXPECT_FALSE(generator->createRestConfig());
        EXPECT_EQ(raised(*generator), c.message);
        EXPECT_FALSE(QFile::exists(configFile));
    }
}

// Run only by the next test, in a mount namespace whose group database
// makes the web account a member of root's group.
TEST_F(RestBackendGenerationTest, DISABLED_theWebAccountInRootsGroupIsRefused)
{
    const QByteArray name(tesk::config::DEFAULT_NGINX_USER);
    const passwd* user = ::getpwnam(name.constData());
    ASSERT_NE(user, nullptr);
    // The checks up to the generation make sure of the setup: the account's primary group is not
    // root's, but group 0 is among its groups. A refusal can then be put down to the additional
    // membership alone.
    ASSERT_NE(user->pw_gid, gid_t(0));
    const std::vector<gid_t> groups = tesk::accountGroups(name, user->pw_gid);
    ASSERT_NE(std::find(groups.cbegin(), groups.cend(), gid_t(0)), groups.cend()) << "the group database is the real one";
    configuration.user = QString::fromLatin1(name);
    const auto generator = backend();
    EXPECT_FALSE(generator->createRestConfig());
    EXPECT_EQ(raised(*generator),
              QStringLiteral("Cannot run the web front end as \"%1\": the account is privileged").arg(configuration.user));
    EXPECT_FALSE(QFile::exists(layout.prefix() + QStringLiteral("/var/run/quillon/nginx.conf")));
}

// Root's group among the account's other groups gives the workers root's
// group as surely as a primary group does.
TEST(RestBackendWebAccountTest, anAccountHoldingRootsGroupBesideItsOwnIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a core run as root hands the workers to the web account";
    if (!::getpwnam(tesk::config::DEFAULT_NGINX_USER))
        GTEST_SKIP() << "no web account: run scripts/setup";
    QFile real(QStringLiteral("/etc/group"));
    ASSERT_TRUE(real.open(QIODevice::ReadOnly));
    QByteArrayList lines = real.readAll().split('\n');
    bool member = false;
    // Works on a copy in memory; the real file is only read. The last field of a group line is the
    // member list, so "root:x:0:" gets the name directly, while "root:x:0:op" needs a comma before
    // it.
    for (QByteArray& line : lines) {
        if (line.startsWith("root:")) {
            line += line.endsWith(':') ? QByteArray(tesk::config::DEFAULT_NGINX_USER)
                                       : "," + QByteArray(tesk::config::DEFAULT_NGINX_USER);
            member = true;
        }
    }
    ASSERT_TRUE(member) << "no group root in /etc/group";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile fake(dir.filePath(QStringLiteral("group")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write(lines.join('\n'));
    // Closing flushes the data, so the child mounts a complete file.
    fake.close();

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The bind mount lives in a private mount namespace, so the rest of the system keeps its real
    // group file. In the shell script $1 is the fake file; after the shift, the remaining
    // arguments are this test program and its options. The -e option ends the shell if the mount
    // fails, before the test could run. The filter repeats the disabled test's name and must
    // follow it if it is renamed.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                 QStringLiteral("sh"), QStringLiteral("-ec"),
                 QStringLiteral("mount --bind \"$1\" /etc/group; shift; exec \"$@\""), QStringLiteral("sh"),
                 fake.fileName(), QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=RestBackendGenerationTest.DISABLED_theWebAccountInRootsGroupIsRefused"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForFinished(120000)) << "the child did not end in time";
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is not enough, since gtest also ends with 0 when the filter matches no
    // test. This line proves that the one test ran and passed.
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test."))) << output.toStdString();
}

} // namespace
