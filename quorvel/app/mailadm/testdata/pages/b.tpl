{{%AUTOESCAPE context="HTML"}}{{#open}}<p>b</p>
