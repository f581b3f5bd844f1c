#pragma once
// Registers the mail store's per-pass work with the daemon's pass hooks:
// its locks (the database lock and the virus-scan lock), and a UIDVALIDITY
// reservation ahead, so that the first index a pass makes waits for no
// sync; and at the first pass, what a crash left in the mailbox folders
// (MailFolderLeftovers). Called once at start.
void RegisterMailPassLocks();
