# user:md5 of the password
demo:fe01ce2a7fbac8fafaed7c982a04e229
