#pragma once
// The proxy of the environment for one request, chosen here instead of by libcurl and handed to it,
// so that the hub knows whether the end a request connects to is the service it asked for or a
// proxy (libcurl 7.88 does not tell). A loopback end that is a proxy is judged as a local service,
// whoever the client talks to.
#include <optional>
#include <string>
#include <string_view>

namespace kh {

// The proxy libcurl would take from the environment for `url`: {scheme}_proxy (for http only the
// lower-case name), else its upper-case form, else all_proxy, else ALL_PROXY; a variable that is
// set but empty counts as unset, as for libcurl. Nothing when no_proxy (else NO_PROXY, read the
// same way) covers the host, and never for a URL on this machine (url_host_is_loopback). Without a
// scheme the URL is http.
std::optional<std::string> environment_proxy_for(std::string_view url);

// Whether a no_proxy list covers `host` (a name, or an address literal, IPv6 without brackets), as
// libcurl reads the list: entries separated by commas and blanks; "*" alone covers every host; a
// name covers itself and the names under it (a leading or trailing dot is ignored), case aside; an
// address covers itself, or with "/bits" its network.
bool no_proxy_covers(std::string_view host, std::string_view list);

}  // namespace kh
