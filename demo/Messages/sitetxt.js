document.title = document.title + " - Ixta Server";
