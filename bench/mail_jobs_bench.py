#!/usr/bin/env python3
"""The mail jobs against the Debian tools a user would pick instead.

  mail_jobs_bench.py fetch [COUNT]                 see mail_fetch_bench.py
  mail_jobs_bench.py send build/server/Ixtad [N]   see mail_send_bench.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

if __name__ == "__main__":
    kind = sys.argv[1] if len(sys.argv) > 1 else ""
    if kind == "fetch":
        import mail_fetch_bench
        sys.exit(mail_fetch_bench.main())
    if kind == "send":
        import mail_send_bench
        sys.exit(mail_send_bench.main())
    raise SystemExit(__doc__)
