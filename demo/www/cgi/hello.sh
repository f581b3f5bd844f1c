# A CGI program: [EXECUTE] sh=sh runs it with the shell, without a shell
# command line. Its head ends at the first empty line.
printf 'Content-Type: text/plain\n\n'
printf 'Hello from a CGI program.\n'
printf 'REQUEST_METHOD=%s\nQUERY_STRING=%s\nREMOTE_ADDR=%s\n' "$REQUEST_METHOD" "$QUERY_STRING" "$REMOTE_ADDR"
