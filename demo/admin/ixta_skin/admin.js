// Script functions of the administration pages.

// A value for a query string; '+' too, which a form decoder reads as a blank.
function q(text) {
  return escape(text).replace(/\+/g, '%2B');
}

// Submits the page's form with the chosen action for one entry.
function submitEntry(n, key) {
  var form = document.forms[0];
  form.edit.value = n;
  form.Item.value = key;
  form.submit();
}

// editEntry(n, key): the edit page for an entry (an empty key makes a new one).
// Not named after a field: in a button's handler the form's fields (such as
// the hidden "edit") come before the page's functions.
function editEntry(n, key) {
  if (key === undefined) { key = n; n = '1'; }
  submitEntry(n, key);
}

// Abfrage(): asks before a delete link is followed.
// Abfrage(n, key): asks, then submits the delete action n for the entry.
function Abfrage(n, key) {
  if (!confirm('Wollen Sie diesen Eintrag wirklich l\u00f6schen?')) return false;
  if (n === undefined) return true;
  submitEntry(n, key);
  return false;
}

// Asks before a mail user and its mail folder are deleted.
function email_benutzer() {
  return confirm('Wollen Sie diesen Benutzer und sein Mail-Verzeichnis wirklich l\u00f6schen?');
}

// keepTyped(fields): a refused save shows its page again with what was
// posted in every field (a checkbox that was not posted is clear).
function keepTyped(fields) {
  var form = document.forms[0];
  if (!form) return;
  for (var i = 0; i < form.elements.length; i++) {
    var field = form.elements[i];
    if (!field.name || field.type === 'submit' || field.type === 'button') continue;
    var posted = Object.prototype.hasOwnProperty.call(fields, field.name);
    if (field.type === 'checkbox') field.checked = posted && fields[field.name] === field.value;
    else if (field.type === 'radio') { if (posted) field.checked = fields[field.name] === field.value; }
    else if (posted) field.value = fields[field.name];
  }
}
