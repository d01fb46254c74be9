# Main configuration of the REST front end. The core writes it from this
# template before every start and reload; every %NAME% field is filled then.
# Relative paths resolve against the prefix given with -p.

# Started with -c, nginx does not read the distribution's list of enabled
# modules, so the three it needs are loaded here. They must match the nginx
# binary that "<library>/nginx" links to, so they come from its module folder.
load_module /usr/lib/nginx/modules/ndk_http_module.so;
load_module /usr/lib/nginx/modules/ngx_http_lua_module.so;
load_module /usr/lib/nginx/modules/ngx_http_headers_more_filter_module.so;

# The core watches the started process: nginx must not detach from it.
daemon off;
user %REST_USER%;
worker_processes %WORKER_COUNT%;
pid %REST_PID%;
lock_file %REST_LOCK%;
error_log "%LOG_LOCATION%" warn;
# Every request is matched against the routes' regular expressions in turn:
# compiled to machine code once, each match costs a fraction.
pcre_jit on;

# nginx clears the environment of its workers; the handlers need the socket.
env BACKEND_REST_SOCKET;

events {
	worker_connections 1024;
}

http {
	types {
		text/html html htm;
		text/css css;
		text/plain txt;
		text/xml xml;
		application/javascript js mjs;
		application/json json map;
		application/pdf pdf;
		application/zip zip;
		application/wasm wasm;
		image/svg+xml svg;
		image/png png;
		image/jpeg jpg jpeg;
		image/gif gif;
		image/webp webp;
		image/x-icon ico;
		font/woff woff;
		font/woff2 woff2;
		font/ttf ttf;
	}
	# The handler's DEFAULT_TYPE, for replies through the body relay.
	default_type application/octet-stream;
	sendfile on;
	# A request's head and a small body come in one read: with the default
	# of 1k, a head and a 1 KiB upload take three system calls, not one.
	client_header_buffer_size 4k;
	# A reply's last frame leaves with the end of the reply in one write;
	# the handler flushes every earlier frame itself.
	postpone_output 64k;
	keepalive_timeout 65;

	log_format message_log_file '$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent $request_time "$http_user_agent" $data_id';
	# The batch routes' request line and id carry a digest of the batch id.
	log_format message_log_file_batch '$remote_addr - $remote_user [$time_local] "$batch_request" $status $body_bytes_sent $request_time "$http_user_agent" $batch_id';
	# The providers' returns to the single-sign-on routes carry a code and a
	# state in the query, so only the path is logged.
	log_format sso_return '$remote_addr - $remote_user [$time_local] "$request_method $uri $server_protocol" $status $body_bytes_sent $request_time "$http_user_agent"';
	access_log "%LOG_LOCATION%";

	# Everything nginx writes stays under the prefix.
	client_body_temp_path %CLIENT_BODY_TEMP_PATH%;
	proxy_temp_path %PROXY_TEMP_PATH%;
	fastcgi_temp_path var/tmp/%PACKAGE%/fastcgi_temp;
	uwsgi_temp_path var/tmp/%PACKAGE%/uwsgi_temp;
	scgi_temp_path var/tmp/%PACKAGE%/scgi_temp;

	# The core's bound on request bodies (the upload routes may have a lower
	# one). nginx answers 413 to a larger Content-Length before the core
	# hears of the request, and to a chunked body as soon as its chunks pass
	# the bound, reading no further.
	client_max_body_size %MAX_REQUEST_BODY_SIZE%;

	# ";;" keeps LUA_PATH (our handlers and modules) first. The system Lua
	# folder holds resty.core, which the Lua module must load at start; the
	# distribution's module adds it on its own, this line does not rely on it.
	lua_package_path ";;/usr/share/lua/5.1/?.lua";
	# Reply headers of the core keep their names as they are.
	lua_transform_underscores_in_response_headers off;
	# The handlers read request bodies through the Lua socket in reads of this
	# size: with the default of a page, a MiB costs 256 system calls.
	lua_socket_buffer_size 64k;
	# A client that leaves while the core holds its synchronous scan is seen
	# at once: the handler then closes the core connection.
	lua_check_client_abort on;
	# Request headers with underscores reach the core too, rather than being
	# dropped: the scan-rule listing reads the client's "need_session_cookie".
	underscores_in_headers on;

	# The client behind a trusted reverse proxy: what follows counts, logs and
	# hands the core the address its forwarded header names.
	%REAL_CLIENT%

	# Guesses (logins, PIN codes) count per client as the core counts them:
	# an IPv4 address as it is, also one mapped into IPv6, and an IPv6
	# address by its /64, which one client usually holds whole.
	map $binary_remote_addr $guess_counting_key {
		"~^(?s)\x00{10}\xff\xff(?<ipv4>.{4})$" $ipv4;
		"~^(?s)(?<net>.{8}).{8}$" $net;
		default $binary_remote_addr;
	}

	%MAX_PINCODE_TEST_REQUEST%
	%MAX_EXPORT_REQUEST%
	%MAX_LOGIN_REQUEST%
	%MAX_SCAN_REQUEST%

	server {
		listen %REST_ADDRESS%;
		%SSL_CERTIFICATES%
		%SSL_PROTOCOL%
		%SSL_CIPHER_ON%
		%SSL_CIPHER%

		%HSTS_HEADER%
		%NOSNIFF%
		%XSS%
		%REFERRER%
		# No other site may frame our pages; on every answer, errors too.
		more_set_headers 'X-Frame-Options: DENY';
		more_set_headers "Content-Security-Policy: frame-ancestors 'none'";

		root %NGINX_SERVER_ROOT%;
		index index.html;

		# Declared here so that the access-log formats always know them; the
		# scan routes' body filters fill them.
		set $data_id "";
		set $batch_id "";
		set $batch_request "";
		# The largest frame the core's channels accept, for the handlers.
		set $max_frame_size %MAX_FRAME_SIZE%;
		# Set only in the body relay.
		set $body_relay "";

		%WELCOME_WIZARD%

		# Errors that nginx itself answers with 500, refused routes among them.
		error_page 500 @restricted;
		location @restricted {
			content_by_lua_file %RESTRICTHANDLER_PATH%;
		}

		include %INCLUDED_CORE_CONFIG_STATUS%;
		include %INCLUDED_CONFIG_LOCATION%;

		# Files of the web interface first; any other path goes to the core,
		# whose answer to requests it does not route is its own.
		location / {
			try_files $uri $uri/ @core;
		}
		location @core {
			%BODY_RELAY%
			content_by_lua_file %RESOURCEHANDLER_PATH%;
		}

		location ^~ /static {
			%STATIC_CONTENT_PATH%;
		}

		location ^~ /engine-assets {
			%ENGINE_ASSETS_PATH%;
		}

		%RESOURCES%
	}

	# The body relay: the handler reads a chunked body here from the raw
	# connection, piece by piece as the core asks for it, which nginx's body
	# reader cannot do. Only nginx's workers may enter the socket's folder.
	server {
		listen unix:%BODY_RELAY_SOCKET%;
		access_log off;
		set $body_relay 1;
		set $max_frame_size %MAX_FRAME_SIZE%;

		location / {
			content_by_lua_file %RESOURCEHANDLER_PATH%;
		}
	}
}
