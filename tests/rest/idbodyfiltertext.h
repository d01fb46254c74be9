#pragma once

#include <QtCore/QString>

namespace testsupport {

// The body filter that keeps the id a scan reply starts with in $id for the
// access log, as the core generates it; value is the Lua of what the
// variable gets after "id:" (the id found, resp_<id>, or its digest).
inline QString idBodyFilterText(const QString& id, const QString& value)
{
    return QStringLiteral("\n\t\t\tset $%1 \"\";\n\t\t\tbody_filter_by_lua_block {\n"
                          "\t\t\t\tlocal ctx = ngx.ctx\n\t\t\t\tlocal head = ctx.head_%1\n"
                          "\t\t\t\tif head == false then\n\t\t\t\t\treturn\n\t\t\t\tend\n"
                          "\t\t\t\thead = string.sub((head or \"\") .. ngx.arg[1], 1, 5000)\n"
                          "\t\t\t\tlocal cut = 128\n\t\t\t\twhile true do\n"
                          "\t\t\t\t\tlocal brief_%1 = string.gsub(string.sub(head, 1, cut), \"%\\x22\", \"\")\n"
                          "\t\t\t\t\tlocal resp_%1 = brief_%1:match('^{%1:([a-f0-9]+)')\n"
                          "\t\t\t\t\tlocal decided\n\t\t\t\t\tif resp_%1 then\n"
                          "\t\t\t\t\t\tngx.var.%1 = \"%1\" .. \":\" .. %2\n"
                          "\t\t\t\t\t\tdecided = #brief_%1 > %3 + #resp_%1\n\t\t\t\t\telse\n"
                          "\t\t\t\t\t\tdecided = brief_%1 ~= string.sub('{%1:', 1, #brief_%1)\n\t\t\t\t\tend\n"
                          "\t\t\t\t\tif decided or cut >= #head then\n"
                          "\t\t\t\t\t\tif decided or ngx.arg[2] or #head == 5000 then\n"
                          "\t\t\t\t\t\t\tctx.head_%1 = false\n\t\t\t\t\t\telse\n\t\t\t\t\t\t\tctx.head_%1 = head\n"
                          "\t\t\t\t\t\tend\n\t\t\t\t\t\treturn\n\t\t\t\t\tend\n\t\t\t\t\tcut = 5000\n\t\t\t\tend\n"
                          "\t\t\t}\n\t\t\t")
        .arg(id, value, QString::number(id.size() + 2));
}

} // namespace testsupport
