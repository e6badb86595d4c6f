#pragma once

// Owning handles for the GMime and GLib objects this layer uses, so that every
// early return frees what it made.
#include <gmime/gmime.h>
#include <iconv.h>

#include <memory>

namespace MailFormat::Detail {

struct GObjectUnref
{
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree
{
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GDateTimeUnref
{
    void operator()(GDateTime *time) const
    {
        if (time)
            g_date_time_unref(time);
    }
};
using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeUnref>;

/// An iconv descriptor opened through GMime (which knows the charset aliases mail uses).
class Iconv
{
public:
    Iconv(const char *to, const char *from)
        : m_cd(g_mime_iconv_open(to, from))
    { }
    ~Iconv()
    {
        if (isOpen())
            g_mime_iconv_close(m_cd);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    bool isOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

/// GMime set up once per process (thread-safe), and the parser options every
/// call shares: lenient everywhere, since real mail breaks every rule.
GMimeParserOptions *parserOptions();

} // namespace MailFormat::Detail
