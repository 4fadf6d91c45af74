#!/bin/sh
# The engine library exports the entry points the system names and nothing else.
set -eu
lib=$1
unexpected=$(nm -D --defined-only "$lib" | awk '{print $3}' |
    grep -Ev '^(DbgOut|NuvariLib[A-Za-z0-9_]+|ZKVDisp[A-Za-z0-9_]+|g_DebugArea|g_DebugLevel|g_LogFileDebugLevel|g_LimitSize|g_ProjectName|g_LogDir|g_LogName|Global)$' || true)
if [ -n "$unexpected" ]; then
    echo "unexpected exports:"; echo "$unexpected"; exit 1
fi
for name in DbgOut NuvariLibDebugParameter2 NuvariLibStartup NuvariLibCleanup NuvariLibRegisterNotification \
        NuvariLibUIRequest NuvariLibGoogleOAuth2Login NuvariLibGoogleLogout \
        g_DebugArea g_DebugLevel g_LogFileDebugLevel g_LimitSize g_ProjectName g_LogDir g_LogName Global; do
    nm -D --defined-only "$lib" | awk '{print $3}' | grep -qx "$name" || { echo "missing export $name"; exit 1; }
done
echo "exports ok"
