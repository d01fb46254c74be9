// The report tests' stand-in for the HTML-to-PDF converter, run through a
// link named "wkhtmltopdf" in a library folder of the test's own. It reads
// what to do from "<link>.mode" and leaves what it was given beside the
// link: "<link>.args" and "<link>.env" (one entry a line) and "<link>.html"
// (a copy of the page). Modes, one line:
//   pdf SIZE [STATUS]  a whole PDF of exactly SIZE bytes, then exit STATUS (0)
//   noeof SIZE         SIZE bytes without the end marker
//   empty              an empty output file
//   crash SIZE         a whole PDF, then the converter dies of a signal
//   hang               starts a child that sleeps (its id in "<link>.child"),
//                      then sleeps itself until killed
//   exec PROGRAM       runs PROGRAM with the same arguments and environment

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

extern char** environ;

namespace {

void writeLines(const std::string& path, char** lines)
{
    std::ofstream out(path, std::ios::trunc);
    for (char** line = lines; *line; ++line)
        out << *line << '\n';
}

bool writePdf(const std::string& path, long size, bool whole)
{
    const std::string head = "%PDF-1.4\n";
    const std::string tail = whole ? "\n%%EOF\n" : "\n";
    if (size < long(head.size() + tail.size()))
        return false;
    std::string body = head;
    body.append(std::size_t(size) - head.size() - tail.size(), 'x');
    body += tail;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << body;
    return bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::string self = argv[0];
    const std::string html = argv[argc - 2];
    const std::string pdf = argv[argc - 1];
    writeLines(self + ".args", argv + 1);
    writeLines(self + ".env", environ);
    {
        std::ifstream in(html, std::ios::binary);
        std::ofstream out(self + ".html", std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }

    std::ifstream modeFile(self + ".mode");
    std::string mode;
    modeFile >> mode;
    if (mode == "pdf" || mode == "noeof" || mode == "crash") {
        long size = 0;
        int status = 0;
        modeFile >> size >> status;
        if (!writePdf(pdf, size, mode != "noeof"))
            return 2;
        if (mode == "crash")
            std::raise(SIGKILL);
        return status;
    }
    if (mode == "empty") {
        std::ofstream out(pdf, std::ios::trunc);
        return 0;
    }
    if (mode == "hang") {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;)
                ::pause();
        }
        std::ofstream(self + ".child") << child << '\n';
        for (;;)
            ::pause();
    }
    if (mode == "exec") {
        std::string program;
        modeFile >> program;
        argv[0] = program.data();
        ::execve(program.c_str(), argv, environ);
        return 3;
    }
    return 2;
}
