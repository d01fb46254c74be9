/*
 * Builds the nginx configuration text that the backend is expected to write and offers helpers to
 * compare the two and to prepare the surroundings. Expectation collects placeholder names and
 * values from the frontend layout and the test configuration; text() reads the template and
 * replaces them one after the other. The location blocks are put together at that moment from the
 * public members, so a test adjusts these and calls set() before it asks for the text. Method
 * lists of URL patterns shared by several definitions come from a callable, for which methodsOf
 * can serve. Blanks, tabs and line breaks in the literals are part of the expected text.
 */
#pragma once

#include "backendtestsupport.h"
#include "rest/idbodyfiltertext.h"

#include "support/testcertificates.h"
#include "workflow/baseworkflow.h"

#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <string>
#include <functional>
#include <utility>
#include <vector>

// The template resource goes away while alive, as if it were unreadable.
// Resource functions must be declared outside any namespace.
class ScopedTemplateRemoval
{
public:
    // Unregisters the compiled-in resource for the lifetime of the object. The destructor
    // registers it again, also when a failed assertion leaves the test early, so later tests find
    // the template.
    ScopedTemplateRemoval() { Q_CLEANUP_RESOURCE(restbackend); }
    ~ScopedTemplateRemoval() { Q_INIT_RESOURCE(restbackend); }
    // A copy would run the destructor a second time and bring the resource back while the first
    // object still counts on its absence.
    ScopedTemplateRemoval(const ScopedTemplateRemoval&) = delete;
    ScopedTemplateRemoval& operator=(const ScopedTemplateRemoval&) = delete;
};

// The configuration file the backend must write, spelled out on the test's
// side: the template with every field filled in as the core fills it.
namespace gentest {

// A certificate chain (server, then authority) and the server's key as PEM
// files in a folder.
struct TestCertificate
{
    // The two files hold the same bytes as chainPem and keyPem, so a test can compare what the
    // backend made of them without reading the sources again.
    QString certPath;
    QString keyPath;
    QByteArray chainPem;
    QByteArray keyPem;
    // The authority also forms the second half of chainPem. Alone it is kept in memory and gets no
    // file of its own.
    QByteArray authorityPem;
};

inline TestCertificate writeTestCertificate(const QString& folder)
{
    const testsupport::TestPki pki = testsupport::makeTestPki();
    TestCertificate made;
    // The server's certificate has to stand first: nginx takes the first one in the file as its
    // own and sends the rest as the chain.
    made.chainPem = pki.server.certificate.toPem() + pki.authority.certificate.toPem();
    made.keyPem = pki.server.key.toPem();
    made.authorityPem = pki.authority.certificate.toPem();
    made.certPath = folder + QStringLiteral("/source-cert.pem");
    made.keyPath = folder + QStringLiteral("/source-key.pem");
    backendtest::writeFile(made.certPath, made.chainPem);
    backendtest::writeFile(made.keyPath, made.keyPem);
    return made;
}

// The methods the definitions declare for the URL pattern, in the order of
// the workflows the manager hands out, joined with '|'.
inline QString methodsOf(tesk::workflow::WorkflowManager& manager, const QString& url)
{
    QStringList methods;
    // The list holds pointers that the caller has to delete, which happens below once the method
    // names have been copied out.
    const QList<tesk::workflow::BaseWorkflow*> workflows = manager.getWorkflows();
    for (const tesk::workflow::BaseWorkflow* workflow : workflows) {
        // The pattern is compared as plain text and not applied as an expression, so the argument
        // must be spelled just as in the definition. Definitions without a method are passed over,
        // since an empty entry would give something like GET||PUT and let an empty alternative
        // into the method check.
        if (workflow->getTriggers().url == url && !workflow->getTriggers().method.isEmpty())
            methods.append(workflow->getTriggers().method);
    }
    qDeleteAll(workflows);
    // A pattern that no definition declares gives an empty text, and a method declared twice
    // appears twice.
    return methods.join(QLatin1Char('|'));
}

// Hidden files in the folder: what an interrupted write would leave.
inline QStringList leftovers(const QString& folder)
{
    QStringList found;
    // Without the Hidden flag entryList leaves out names that begin with a dot on Unix, the very
    // ones looked for here. A folder that does not exist gives an empty list.
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
        if (name.startsWith(QLatin1Char('.')))
            found.append(name);
    return found;
}

// Where two texts part, with a little of each, for a readable failure.
inline std::string firstDifference(const QString& actual, const QString& expected)
{
    // Counts the equal characters from the start. For actual "abc" and expected "abd" the loop
    // stops at 2, and the message shows "c" against "d".
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual.at(at) == expected.at(at))
        ++at;
    // Both ends reached means equal texts and an empty result. If one text is merely the beginning
    // of the other, the position is the shorter one's length and its excerpt is empty.
    if (at == actual.size() && at == expected.size())
        return {};
    // From the point of difference at most 80 characters of each text are shown.
    return "at " + std::to_string(at) + ": actual \"" + actual.mid(at, 80).toStdString() + "\" expected \""
        + expected.mid(at, 80).toStdString() + "\"";
}

// Holds the expected values in a changeable form: the constructor sets up the plain case, and a
// test then alters the few values its own case is about. Nothing is put together before text(), so
// the order of those alterations does not matter unless two of them touch the same value.
class Expectation
{
public:
    // The plain case: no HTTPS, no rate-limit file, welcome wizard pending,
    // nothing restricted; methodsOf: the methods a pattern of several
    // definitions is served for, in the generator's order.
    Expectation(const backendtest::FrontendLayout& layout, const backendtest::TestRestConfiguration& configuration,
                const std::function<QString(const QString&)>& methodsOf)
        : m_methodsOf(methodsOf)
        , m_logLocation(layout.logPath())
        , m_relaySocket(configuration.runtime + QStringLiteral("/body-relay/relay.sock"))
    {
        // The prefix goes into the proxy folder's path alone. Its neighbours, such as the lock
        // file and the client body folder, are expected as relative paths.
        const QString prefix = layout.prefix() + QLatin1Char('/');
        // Two entries need care. The request body size takes 1073741824 when the configuration
        // gives 0 or less. The entry for %RESOURCES% is a mere place holder, since text() puts the
        // location blocks there. The closing percent sign keeps names such as %BODY_RELAY% and
        // %BODY_RELAY_SOCKET% apart.
        m_values = {
            {QStringLiteral("%BODY_RELAY%"), relay()},
            {QStringLiteral("%BODY_RELAY_SOCKET%"), m_relaySocket},
            {QStringLiteral("%SSL_CERTIFICATES%"), QString()},
            {QStringLiteral("%SSL_PROTOCOL%"), QString()},
            {QStringLiteral("%SSL_CIPHER_ON%"), QString()},
            {QStringLiteral("%SSL_CIPHER%"), QString()},
            {QStringLiteral("%HSTS_HEADER%"), QString()},
            {QStringLiteral("%NOSNIFF%"), QStringLiteral("add_header X-Content-Type-Options nosniff;")},
            {QStringLiteral("%XSS%"), QStringLiteral("add_header X-XSS-Protection \"1; mode=block\";")},
            {QStringLiteral("%REFERRER%"),
             QStringLiteral("add_header Referrer-Policy \"no-referrer, strict-origin-when-cross-origin\";")},
            {QStringLiteral("%REST_ADDRESS%"),
             QStringLiteral("%1:%2 ").arg(configuration.host.toString()).arg(configuration.port)},
            {QStringLiteral("%REST_PID%"), configuration.runtime + QStringLiteral("/quillon-nginx.pid")},
            {QStringLiteral("%REST_USER%"), backendtest::expectedNginxUser()},
            {QStringLiteral("%REST_LOCK%"), QStringLiteral("var/run/lock/quillon/nginx.lock")},
            {QStringLiteral("%CLIENT_BODY_TEMP_PATH%"), QStringLiteral("var/tmp/quillon/client-body")},
            {QStringLiteral("%LOG_LOCATION%"), layout.logPath()},
            {QStringLiteral("%PROXY_TEMP_PATH%"), prefix + QStringLiteral("var/tmp/quillon/proxy_temp")},
            {QStringLiteral("%WORKER_COUNT%"), QStringLiteral("3")},
            {QStringLiteral("%MAX_REQUEST_BODY_SIZE%"), configuration.maxRequestBody > 0
                                                            ? QString::number(configuration.maxRequestBody)
                                                            : QStringLiteral("1073741824")},
            {QStringLiteral("%MAX_FRAME_SIZE%"), QStringLiteral("67108863")},
            {QStringLiteral("%REAL_CLIENT%"), QString()},
            {QStringLiteral("%MAX_PINCODE_TEST_REQUEST%"),
             QStringLiteral("limit_req_zone $guess_counting_key zone=max_pincode_test_request:10m rate=3r/m;")},
            {QStringLiteral("%MAX_EXPORT_REQUEST%"),
             QStringLiteral("limit_req_zone $binary_remote_addr zone=max_export_request:10m rate=500r/s;")},
            {QStringLiteral("%MAX_LOGIN_REQUEST%"), loginZones(30)},
            {QStringLiteral("%MAX_SCAN_REQUEST%"), QString()},
            {QStringLiteral("%RESOURCES%"), QString()},
            {QStringLiteral("%RESOURCEHANDLER_PATH%"), QStringLiteral("usr/lib/quillon/resource/resourcehandler.raw")},
            {QStringLiteral("%RESTRICTHANDLER_PATH%"), QStringLiteral("usr/lib/quillon/resource/restrict.raw")},
            {QStringLiteral("%NGINX_SERVER_ROOT%"), QStringLiteral("var/lib/quillon/html")},
            {QStringLiteral("%INCLUDED_CONFIG_LOCATION%"), configuration.included},
            {QStringLiteral("%INCLUDED_CORE_CONFIG_STATUS%"), QStringLiteral("/etc/quillon/nginx.d/built-in/*.conf")},
            {QStringLiteral("%PACKAGE%"), QStringLiteral("quillon")},
            {QStringLiteral("%STATIC_CONTENT_PATH%"), QStringLiteral("return 302 /")},
            {QStringLiteral("%ENGINE_ASSETS_PATH%"), QStringLiteral("return 302 /")},
            {QStringLiteral("%WELCOME_WIZARD%"), QStringLiteral("rewrite ^/(index.html)?$ /welcome/;")},
        };
    }

    // A name that is not in the list changes nothing and reports nothing, so a misspelt
    // placeholder shows up later as a difference in the text. Setting %RESOURCES% has no effect,
    // because text() does not use its stored value.
    void set(const QString& name, const QString& value)
    {
        for (auto& [key, current] : m_values)
            if (key == name)
                current = value;
    }
    // An unknown name gives the same empty text as an entry whose value is empty.
    QString value(const QString& name) const
    {
        for (const auto& [key, current] : m_values)
            if (key == name)
                return current;
        return {};
    }
    // The log location as written (backslashes already doubled).
    void setLogLocation(const QString& written)
    {
        // The log location is needed in two places: the list entry serves the template's own
        // placeholder, and this member the access_log lines inside the locations. Calling set()
        // for the placeholder alone would let the two drift apart.
        m_logLocation = written;
        set(QStringLiteral("%LOG_LOCATION%"), written);
    }

    // The whole file; empty when the template cannot be read.
    QString text() const
    {
        // The template is read afresh on each call.
        QString text = QString::fromLatin1(backendtest::readFile(backendtest::frontendSources
                                                                 + QStringLiteral("/restconfig.tpl")));
        if (text.isEmpty())
            return {};
        // The replacements run in list order over the text as it has become so far. A value that
        // itself contained the name of a later entry would therefore be replaced in turn.
        for (const auto& [name, value] : m_values)
            text.replace(name, name == QLatin1String("%RESOURCES%") ? locations() : value);
        return text;
    }

    // URL patterns that stay open, spelled as locations() passes them to route(). Empty means no
    // restriction; with one entry or more, each route not named here is expected to answer 500.
    QStringList restricted;
    // A value above 0 puts the scan limit into the two scan routes. The number itself is not
    // written there: the zone with its rate belongs to %MAX_SCAN_REQUEST%, which a test has to set
    // as well.
    qint64 scan = 0;
    // The upload routes' own body bound; 0 for none.
    qint64 uploadBound = 0;

    // The login zones at the rate per minute, counting per guess-counting
    // key; only POST counts in the first.
    static QString loginZones(qint64 perMinute)
    {
        // nginx does not count a request whose key is empty, so the map leaves methods other than
        // POST out of the login zone, while the second zone counts them all. The rate goes into
        // both: 30 gives rate=30r/m twice. Being static, the method can also supply the value for
        // a set() call with another rate.
        return QStringLiteral("map $request_method $login_post_address {\n\t\tPOST $guess_counting_key;\n"
                              "\t\tdefault \"\";\n\t}\n"
                              "\tlimit_req_zone $login_post_address zone=max_login_request:10m rate=%1r/m;\n"
                              "\tlimit_req_zone $guess_counting_key zone=max_sso_request:10m rate=%1r/m;")
            .arg(perMinute);
    }

private:
    QString accessLog(const QString& format) const
    {
        // Path and format are filled in by one arg() call, so a percent sign in the path cannot be
        // taken for the second place marker.
        return QStringLiteral("\n\t\t\taccess_log \"%1\" %2;\n\t\t\t").arg(m_logLocation, format);
    }

    // The body filter that keeps the reply's id, or the digest of its
    // first six bytes of SHA-1.
    static QString idFilter(const QString& id, bool digested = false)
    {
        const QString found = QStringLiteral("resp_") + id;
        // The six bytes become twelve hexadecimal digits, because string.rep repeats the two-digit
        // format six times. For batch_id the Lua variable is resp_batch_id; undigested, that
        // variable itself is the value.
        const QString value = digested
            ? QString(QStringLiteral("string.format(string.rep('%02x', 6), ngx.sha1_bin(") + found
                      + QStringLiteral("):byte(1, 6))"))
            : found;
        return testsupport::idBodyFilterText(id, value);
    }

    // A batch route's request line with every 32-digit id of its path as
    // its digest, which also fills $batch_id.
    static QString batchRequestLine()
    {
        // The Lua pattern matches every run of hexadecimal letters and digits, even the "f" in
        // "/file". For a run that is not 32 long the function returns nothing, and gsub then keeps
        // the original text. Without an id in the path digest stays nil, and batch_id is left
        // untouched.
        return QStringLiteral("set_by_lua_block $batch_request {\n\t\t\t\tlocal digest\n"
                              "\t\t\t\tlocal path = string.gsub(ngx.var.uri, '%x+', function(run)\n"
                              "\t\t\t\t\tif #run == 32 then\n"
                              "\t\t\t\t\t\tdigest = string.format(string.rep('%02x', 6), ngx.sha1_bin(run):byte(1, 6))\n"
                              "\t\t\t\t\t\treturn digest\n\t\t\t\t\tend\n\t\t\t\tend)\n"
                              "\t\t\t\tif digest then\n\t\t\t\t\tngx.var.batch_id = 'batch_id:' .. digest\n\t\t\t\tend\n"
                              "\t\t\t\treturn ngx.var.request_method .. ' ' .. path .. ' ' .. ngx.var.server_protocol\n"
                              "\t\t\t}\n\t\t\t");
    }

    // Writes one location block. The limit, the log line and the filter come in this order before
    // the method check, and an empty one still leaves its separating blank, so a plain route has
    // two blanks after the brace.
    QString route(const QString& url, const QString& methods, const QString& limit = {}, const QString& log = {},
                  const QString& filter = {}, bool noCache = false) const
    {
        // Routes marked noCache get three headers that forbid storing the reply, the others a
        // single one that asks for revalidation.
        const QString headers = noCache ? QStringLiteral("more_set_headers 'Cache-Control: no-cache, no-store';\n"
                                                         "\t\t\tmore_set_headers 'Pragma: no-cache';\n"
                                                         "\t\t\tmore_set_headers 'Expires: 0';")
                                        : QStringLiteral("more_set_headers 'Cache-Control: no-cache';");
        // With restricted holding just "/login", the route "/login" keeps its method check, while
        // "/logout" gets the return 500 in its place and loses the relay lines. Headers and
        // content handler are written in both cases.
        const bool refused = !restricted.isEmpty() && !restricted.contains(url);
        const QString filterLine = refused ? QStringLiteral("\n\t\t\treturn 500;")
                                           : QStringLiteral("\n\t\t\tif ( $request_method !~ ^(%1)$ ) {\n"
                                                            "\t\t\t\treturn 404;\n\t\t\t}")
                                                 .arg(methods);
        // The group around the pattern makes both anchors hold for the whole of it, also with
        // alternatives inside. The quotes are needed because nginx would otherwise read the braces
        // of a pattern such as [0-9a-f]{32} as the start of a block.
        return QStringLiteral("location ~ \"^(?:") + url + QStringLiteral(")\\z\" {") + limit + QLatin1Char(' ') + log
            + QLatin1Char(' ') + filter + filterLine + QStringLiteral("\n\t\t\t") + headers
            + (refused ? QString() : QStringLiteral("\n\t\t\t") + relay())
            + QStringLiteral("\n\t\t\tcontent_by_lua_file usr/lib/quillon/resource/resourcehandler.raw;\n\t\t}\n\n\t\t");
    }

    // What every location of the handler does with a chunked request.
    QString relay() const
    {
        // The variable is empty when the request has no Transfer-Encoding header. Such a request
        // skips the proxy_pass and reaches the content handler that follows, while one with the
        // header goes to the relay's socket. The same text fills %BODY_RELAY% and the locations,
        // so a change here alters all of them.
        return QStringLiteral("proxy_request_buffering off;\n\t\t\tproxy_buffering off;\n\t\t\tproxy_http_version 1.1;\n"
                              "\t\t\tproxy_set_header Host $http_host;\n"
                              "\t\t\tproxy_set_header X-Relayed-Client $remote_addr;\n"
                              "\t\t\tproxy_read_timeout 3600s;\n\t\t\tproxy_send_timeout 60s;\n"
                              "\t\t\tif ( $http_transfer_encoding ) {\n\t\t\t\tproxy_pass http://unix:%1;\n\t\t\t}")
            .arg(m_relaySocket);
    }

    QString locations() const
    {
        // Both additions gather in one text that the two scan routes share. With scan at 5 and
        // uploadBound at 1000 they get the limit_req line and then client_max_body_size 1000; with
        // both at 0 they get nothing.
        QString scanLimit = scan > 0 ? QStringLiteral("\n\t\t\tlimit_req zone=max_scan_request;\n\t\t\t") : QString();
        if (uploadBound > 0)
            scanLimit += QStringLiteral("\n\t\t\tclient_max_body_size %1;\n\t\t\t").arg(uploadBound);
        // The zone names are those that loginZones() defines. With nodelay up to 20 surplus
        // requests pass at once, and what exceeds them is refused with 429 in place of nginx's
        // usual 503.
        const auto loginLimit = [](const char* zone) {
            return QStringLiteral("\n\t\t\tlimit_req zone=%1 burst=20 nodelay;\n\t\t\tlimit_req_status 429;\n\t\t\t")
                .arg(QLatin1String(zone));
        };
        // The first block is written by hand, since it admits the local address alone and has
        // neither a method check nor a part in restricted. The routes after it must stand in the
        // order the backend writes them, so a new one belongs at its sorted place. Patterns served
        // by several definitions ask m_methodsOf for their methods, and the others name them
        // directly.
        return QStringLiteral("location ~ \"^/_\\z\" {\n\t\t\tallow 127.0.0.1;\n\t\t\tdeny all;\n"
                              "\t\t\tadd_header Cache-Control no-cache;\n\t\t\t")
            + relay()
            + QStringLiteral("\n\t\t\tcontent_by_lua_file usr/lib/quillon/resource/resourcehandler.raw;\n\t\t}")
            // The scan routes come first; the rest are sorted.
            + route(QStringLiteral("/file/sync"), QStringLiteral("POST"), scanLimit,
                    accessLog(QStringLiteral("message_log_file")), idFilter(QStringLiteral("data_id")))
            + route(QStringLiteral("/(file|process)"), QStringLiteral("POST"), scanLimit,
                    accessLog(QStringLiteral("message_log_file")), idFilter(QStringLiteral("data_id")))
            + route(QStringLiteral("/admin/audit/(\\w+)"), QStringLiteral("GET"), {}, {}, {}, true)
            + route(QStringLiteral("/admin/lockouts/release"), QStringLiteral("POST"))
            + route(QStringLiteral("/admin/role"), m_methodsOf(QStringLiteral("/admin/role")), {}, {}, {}, true)
            + route(QStringLiteral("/admin/role/(\\d+)"), m_methodsOf(QStringLiteral("/admin/role/(\\d+)")), {}, {}, {},
                    true)
            + route(QStringLiteral("/admin/user"), m_methodsOf(QStringLiteral("/admin/user")), {}, {}, {}, true)
            + route(QStringLiteral("/admin/user/(\\d+)"), m_methodsOf(QStringLiteral("/admin/user/(\\d+)")), {}, {}, {},
                    true)
            + route(QStringLiteral("/admin/userdirectory"), m_methodsOf(QStringLiteral("/admin/userdirectory")), {}, {},
                    {}, true)
            + route(QStringLiteral("/admin/userdirectory/(\\d+)"),
                    m_methodsOf(QStringLiteral("/admin/userdirectory/(\\d+)")), {}, {}, {}, true)
            + route(QStringLiteral("/admin/userdirectory/finduser"), QStringLiteral("POST"))
            + route(QStringLiteral("/admin/userdirectory/order"), QStringLiteral("PUT"))
            + route(QStringLiteral("/admin/userdirectory/test"), QStringLiteral("POST"))
            + route(QStringLiteral("/admin/userrights"), QStringLiteral("GET"), {}, {}, {}, true)
            + route(QStringLiteral("/admin/webhookcert"), QStringLiteral("POST|GET"))
            + route(QStringLiteral("/admin/webhookcert/(\\d+)"), QStringLiteral("DELETE|GET"))
            + route(QStringLiteral("/admin/webhookcert/(\\d+)/publickey"), QStringLiteral("GET"))
            + route(QStringLiteral("/file/([0-9a-f]+)"), QStringLiteral("PUT"))
            + route(QStringLiteral("/file/([0-9a-f]{32})"), QStringLiteral("GET"))
            + route(QStringLiteral("/file/batch"), QStringLiteral("POST"), {},
                    accessLog(QStringLiteral("message_log_file_batch")) + batchRequestLine(),
                    idFilter(QStringLiteral("batch_id"), true))
            + route(QStringLiteral("/forgotpassword"), QStringLiteral("POST"), loginLimit("max_login_request"))
            + route(QStringLiteral("/hold"), QStringLiteral("GET"))
            + route(QStringLiteral("/login"), QStringLiteral("POST"), loginLimit("max_login_request"))
            + route(QStringLiteral("/logout"), QStringLiteral("POST"))
            + route(QStringLiteral("/pincode/test"), QStringLiteral("POST"),
                    QStringLiteral("\n\t\t\tlimit_req zone=max_pincode_test_request burst=2 nodelay;\n\t\t\t"))
            + route(QStringLiteral("/ssologin"), QStringLiteral("GET"), loginLimit("max_sso_request"))
            + route(QStringLiteral("/ssologin/oidc/(.+)"), QStringLiteral("GET"), loginLimit("max_sso_request"),
                    accessLog(QStringLiteral("sso_return")))
            + route(QStringLiteral("/ssologin/saml/(.+)"), QStringLiteral("POST"), loginLimit("max_sso_request"),
                    accessLog(QStringLiteral("sso_return")))
            + route(QStringLiteral("/stat/info/export"), QStringLiteral("GET"),
                    QStringLiteral("\n\t\t\tlimit_req zone=max_export_request;\n\t\t\t"))
            + route(QStringLiteral("/status/coremode"), QStringLiteral("GET"))
            + route(QStringLiteral("/t/(\\w+)"), m_methodsOf(QStringLiteral("/t/(\\w+)")))
            + route(QStringLiteral("/upload"), QStringLiteral("POST"))
            + route(QStringLiteral("/user"), QStringLiteral("GET"), {}, {}, {}, true)
            + route(QStringLiteral("/user/apikey"), QStringLiteral("DELETE"))
            + route(QStringLiteral("/user/downloadid"), QStringLiteral("POST"))
            + route(QStringLiteral("/user/password"), QStringLiteral("PUT"))
            + route(QStringLiteral("/user/resetpassword"), QStringLiteral("POST"), loginLimit("max_login_request"))
            + route(QStringLiteral("/version"), QStringLiteral("GET"));
    }

    // A list of pairs and not a map, because text() replaces in the order of entry.
    std::vector<std::pair<QString, QString>> m_values;
    // Called anew for each text(), so whatever the callable refers to has to live as long as texts
    // are asked for.
    std::function<QString(const QString&)> m_methodsOf;
    // Starts as the layout's log path and is replaced by setLogLocation() together with the list
    // entry.
    QString m_logLocation;
    // The constructor's body already calls relay(), which reads this path, so it has to be set in
    // the initialiser list.
    QString m_relaySocket;
};

} // namespace gentest
